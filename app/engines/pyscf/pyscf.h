#pragma once
// The PySCF engine: one helper process per job (real PySCF in the private
// Python environment) and the C++ runner that validates, builds the tables
// and assembles the result record.
//
// Sections: helper session; runner; result record and tables shared with
// the other engines; frequencies; add-ons.
//
// Threads: a PyscfSession belongs to the job worker's thread. The stop flag
// is only read (every half second while the helper works).
#include "core/json.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RDKit {
class ROMol;
}

namespace bx {

namespace fs = std::filesystem;

// ---- helper session ---------------------------------------------------------

// The Python environment that holds PySCF (runtime_venv of core/runtime.h).
fs::path pyscf_venv_dir();
// The folder holding the helper package (env BEXALUNE_PYSCF_HELPER_DIR, else
// the source tree's app/engines/pyscf).
fs::path pyscf_helper_dir();

struct PyscfSessionOptions {
    fs::path venv;         // empty: pyscf_venv_dir()
    fs::path helper_dir;   // empty: pyscf_helper_dir()
    int threads = 1;       // OMP_NUM_THREADS and lib.num_threads of the helper
    std::vector<std::string> python_args;  // replaces "-m bxpyscf" (tests use fake helpers)
};

// One helper process for a job, started on first use and kept for the job's
// molecules. A helper that dies or answers garbage fails that request; the
// next request starts a new one. A stop ends the helper's process group and
// throws StopRequested ("Optimasi dihentikan oleh pengguna." while the
// optimiser runs, else "Perhitungan dihentikan oleh pengguna.").
// Constructing a session sets SIGPIPE to ignored for the process, so a helper
// that dies while we write to it fails the molecule instead of the program.
class PyscfSession {
public:
    explicit PyscfSession(PyscfSessionOptions options = {});
    ~PyscfSession();
    PyscfSession(const PyscfSession&) = delete;
    PyscfSession& operator=(const PyscfSession&) = delete;

    // Sends one request and waits for its answer ("result" of an ok answer).
    // Throws Error with the helper's message for a failed request.
    Json request(const Json& req, const std::atomic<bool>& stop);
    void shutdown();
    bool running() const;
    int starts() const { return starts_; }  // helper processes started so far

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int starts_ = 0;
};

// ---- runner -------------------------------------------------------------------

// Runs one molecule (spec, job configuration) in its folder and returns the
// result record. Throws StopRequested on a stop and Error for every failure.
Json run_pyscf_calculation(const Json& spec, const Json& config, const fs::path& molecule_folder,
                           const fs::path& progress_log, const std::atomic<bool>& stop, PyscfSession& session);

// ---- result record and tables --------------------------------------------------

struct ScfInfo {
    int nelectron = 0;
    std::optional<int> nao;
    bool converged = true;
};

// The optional pieces of build_result_dict; unset means "not given".
struct ResultParts {
    std::optional<ScfInfo> scf;
    Json frontier = nullptr;                        // frontier record or null
    std::optional<std::array<double, 3>> dip_vec;   // Debye
    std::optional<double> dip_total;
    std::optional<double> grad_rms, grad_max;       // Eh/Bohr
    Json orbitals = nullptr, charges = nullptr;     // rows or null
    Json formats = nullptr;                         // {mol, sdf, pdb, xyz} or null
    Json coords = nullptr;                          // coordinate rows or null
    Json frequencies = nullptr;                     // frequency rows or null
    std::string backend_note;
};

// The common result record of every engine, keys in their fixed order.
Json build_result_dict(const Json& spec, const Json& config, const RDKit::ROMol& final_mol,
                       std::optional<double> e_initial, std::optional<double> e_final, const ResultParts& parts);

// Orbital energies (Eh) and occupations per channel: one channel for a
// restricted (or restricted open-shell) calculation, α then β otherwise.
struct OrbitalSet {
    bool unrestricted = false;
    std::vector<std::vector<double>> energy;
    std::vector<std::vector<double>> occupancy;
};
Json calculate_frontier_orbitals(const OrbitalSet& orbitals);  // occupied > 0, empty == 0
Json orbital_dataframe(const OrbitalSet& orbitals);
// Empty rows when the charges are missing.
Json mulliken_dataframe(const std::vector<std::string>& symbols, const std::optional<std::vector<double>>& charges);
Json coordinate_rows(const std::vector<std::string>& symbols, const std::vector<std::array<double, 3>>& coords);
Json energy_history_rows(const std::vector<std::optional<double>>& energies);

// ---- frequencies ------------------------------------------------------------------

// Hessian in Eh/Bohr² as nested arrays: N×N×3×3 (per atom pair) or any other
// shape read row by row as 3N×3N. Masses in u, coordinates in Å. Rows ordered
// by ascending eigenvalue; translations and rotations are the eigenvalues of
// smallest magnitude (no projection).
Json hessian_to_frequencies(const Json& hessian, const std::vector<double>& masses,
                            const std::vector<std::array<double, 3>>& coords);

// ---- add-ons ------------------------------------------------------------------------

struct AddonAtoms {
    std::vector<std::string> symbols;
    std::vector<std::array<double, 3>> coords;  // Å
};
// "C   0.0000000000  1.2345678900 -0.1234567890" per atom, with line feeds.
std::string addon_atom_lines(const AddonAtoms& atoms);

struct AddonOutcome {
    Json meta;                 // status record
    Json rows = Json::array();
};
AddonOutcome run_orca_raman_addon(const AddonAtoms& atoms, const Json& config, const Json& spec,
                                  const fs::path& molecule_folder, const std::atomic<bool>& stop,
                                  const fs::path& progress_log);
Json run_g3mp2_addon(const AddonAtoms& atoms, const Json& spec, const fs::path& molecule_folder,
                     const std::atomic<bool>& stop, const fs::path& progress_log);
Json run_nbo_addon(const AddonAtoms& atoms, const Json& spec, const Json& config, const fs::path& molecule_folder,
                   const std::atomic<bool>& stop, const fs::path& progress_log);

// Rows of the PySCF add-ons from the helper's numbers.
Json uvvis_rows(const std::string& method, const std::vector<double>& energies_eh,
                const std::optional<std::vector<double>>& strengths);
Json nmr_rows(const std::vector<std::string>& symbols, const Json& tensors);  // N×3×3, ppm

// Parsers of the outside programs' outputs (last match wins).
Json parse_raman_rows(const std::string& output);
Json parse_g3mp2_values(const std::string& output);

}  // namespace bx
