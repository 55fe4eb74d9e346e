// SMILES and InChI text, including the InChI library's reader.
#include "core/errors.h"
#include "structures/structures.h"

#include <GraphMol/ROMol.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        bx::MolPtr mol = bx::molecule_from_identifier(text);
        bx::molecule_identifiers(*mol);
    } catch (const bx::Error&) {
    }
    return 0;
}
