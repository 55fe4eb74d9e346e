// A result record's MolBlock and numbers through enrichment.
#include "core/json.h"
#include "structures/geometry.h"

#include <cstdint>
#include <string>

// The fuzz bytes become the MolBlock while the energy and orbital fields stay fixed, so only
// structure parsing varies between runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bx::Json result = {{"mol", text}, {"homo_ev", -5.0}, {"lumo_ev", 1.0}, {"energy", {{"hartree", -1.0}}}};
    bx::enrich_result_common(result);
    return 0;
}
