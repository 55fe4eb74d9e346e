#pragma once
// The files a job writes for each molecule and the run's summary.log.
#include "files.h"
#include "json.h"

#include <vector>

namespace bx {

// The compact result: the record without xyz, mol, sdf, pdb, coords, orbitals, charges.
Json compact_result(const Json& result);

// Writes every after-success file of a molecule folder, unprefixed first,
// then the "<project>__" copies. Throws Error on a write failure.
void save_result_files(const Json& result, const fs::path& molecule_folder);

// The summary text; throws Error when a result lacks a key it needs
// (a fatal error of the job).
std::string summary_text(const Json& config, const Json& results, const Json& errors, bool stopped);
void write_summary_log(const fs::path& run_folder, const Json& config, const Json& results, const Json& errors,
                       bool stopped);

// Reader fallbacks for configuration keys that may be absent.
std::string config_text(const Json& config, const char* key);

}  // namespace bx
