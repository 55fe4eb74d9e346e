// Whatever lies in upload_molekul.json: reading, the catalog map and one write.
#include "core/files.h"
#include "structures/inputs.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Each input replaces the whole catalog file; the catalog map is then rebuilt and one fixed SMILES
// spec is persisted on top of whatever was read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: the PID-keyed directory is placed in BEXALUNE_DATA_DIR before any
    // catalog path is resolved.
    static const std::string dir = [] {
        std::string d = "/tmp/bx_fuzz_catalog_" + std::to_string(::getpid());
        setenv("BEXALUNE_DATA_DIR", d.c_str(), 1);
        return d;
    }();
    bx::write_text_atomic(bx::upload_molecules_file(), std::string(reinterpret_cast<const char*>(data), size));
    bx::build_molecule_catalog();
    bx::persist_molecule_spec({{"name", "X"}, {"smiles", "C"}}, "smiles", "SMILES");
    return 0;
}
