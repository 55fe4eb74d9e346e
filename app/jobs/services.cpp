#include "worker.h"

#include "core/runtime.h"
#include "engines/pyscf/pyscf.h"
#include "structures/geometry.h"
#include "structures/structures.h"

#include <memory>

namespace bx {

// One table per job: the PySCF helper is started on the job's first PySCF
// molecule, kept for the rest, and ends with the job (when the table goes).
// A program without an engine here fails its molecules with
// "Program ZV tidak dikenal".
JobServices default_job_services() {
    JobServices services;
    auto session = std::make_shared<std::unique_ptr<PyscfSession>>();
    services.engines["PySCF"] = [session](const EngineCall& call) {
        if (!*session) {
            PyscfSessionOptions options;
            options.threads = static_cast<int>(call.config.value("threads", 1));
            *session = std::make_unique<PyscfSession>(options);
        }
        return run_pyscf_calculation(call.spec, call.config, call.molecule_folder, call.progress_log, call.stop,
                                     **session);
    };
    services.enrich = [](Json& result) { enrich_result_common(result); };
    services.find_mopac = [] { return find_mopac_executable(); };
    services.adsorption_input_xyz = [](const std::string& molblock,
                                       const std::string& name) -> std::optional<std::string> {
        MolPtr mol = mol_from_molblock(molblock);
        if (!mol) return std::nullopt;
        return mol_to_xyz(*mol, name + " | ZV adsorption input");
    };
    return services;
}

}  // namespace bx
