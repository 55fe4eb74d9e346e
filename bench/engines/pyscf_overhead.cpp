// Wall time of one molecule through the workbench runner (helper started
// once per job, already warm) against a direct PySCF script doing the same
// SCF, charges, dipole (and optimisation) in one interpreter, side by side.
// Usage: bench_pyscf [--quick]   (--quick: water only)
#include "core/catalogs.h"
#include "core/files.h"
#include "core/process.h"
#include "engines/pyscf/pyscf.h"
#include "structures/structures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace bx;

namespace {

// Elapsed time in seconds, read from the steady clock so that changes to the wall clock cannot
// skew a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The name comes first and the SMILES text second; the molecule is placed in 3D before it becomes
// a job spec tagged "bench".
Json spec_from_smiles(const std::string& name, const std::string& smiles) {
    return make_spec(name, prepare_molecule_3d(molecule_from_identifier(smiles)), "bench");
}

// These settings match the direct script line by line (B3LYP, def2-SVP, grid level 3, conv_tol
// 1e-9, 120 SCF cycles, 100 optimisation steps, 2 threads, 4000 MB), so both paths do the same
// work and only the job name varies.
Json config_for(const std::string& job) {
    return {{"project_name", "Bench"}, {"program_zv", "PySCF"}, {"method", "B3LYP"}, {"basis", "def2-SVP"},
            {"job", job}, {"optimizer", OPTIMIZERS.front()}, {"addon", "None"}, {"scf_conv_tol", 1e-9},
            {"grid_level", 3}, {"max_scf_cycle", 120}, {"max_opt_steps", 100}, {"threads", 2},
            {"max_memory_mb", 4000}, {"adsorption_study", true}};
}

// Seconds of the calculation itself, measured inside the script.
double direct_seconds(const Json& spec, bool optimise, const fs::path& dir) {
    auto mol = mol_from_molblock(spec["molblock"].get<std::string>());
    std::string atoms;
    // Each atom becomes "symbol x y z; ", the atom string PySCF's gto.M takes, with coordinates
    // printed by float_repr.
    for (const auto& a : mol_to_pyscf_atoms(*mol))
        atoms += a.symbol + " " + float_repr(a.xyz[0]) + " " + float_repr(a.xyz[1]) + " " + float_repr(a.xyz[2]) + "; ";
    std::string code =
        "import time\nfrom pyscf import gto, dft, scf, lib\nlib.num_threads(2)\n"
        // The same warm-up as the helper gets, so both measure warm libraries.
        "scf.RHF(gto.M(atom='O 0 0 0; H 0 0.76 0.59; H 0 -0.76 0.59', basis='STO-3G', verbose=0)).kernel()\n"
        "t0 = time.perf_counter()\n"
        "mol = gto.M(atom='" + atoms + "', basis='def2-SVP', verbose=0, max_memory=4000)\n"
        "def make(m):\n    mf = dft.RKS(m); mf.xc = 'B3LYP'; mf.grids.level = 3; mf.conv_tol = 1e-9; mf.max_cycle = 120\n"
        "    return mf\n"
        "mf = make(mol); mf.kernel()\n";
    // With optimise set, the timed work also includes the optimisation and a fresh SCF plus
    // gradient on the optimised geometry.
    if (optimise)
        code += "from pyscf.geomopt import geometric_solver\n"
                "mol = geometric_solver.optimize(mf, maxsteps=100)\n"
                "mf = make(mol); mf.kernel(); mf.nuc_grad_method().kernel()\n";
    // The clock stops after the charges and dipole; the "T=" prefix marks the figure for the
    // parser below.
    code += "mf.mulliken_pop(verbose=0); mf.dip_moment(verbose=0)\nprint('T=%r' % (time.perf_counter() - t0))\n";
    std::atomic<bool> stop{false};
    fs::path out = dir / "direct.txt";
    // Removing the old output means a failed script yields -1 rather than the time from an earlier
    // run.
    fs::remove(out);
    // The stop flag is never set, so the script always runs to the end; OMP_NUM_THREADS 2 matches
    // the helper's thread count.
    run_process_interruptible({(pyscf_venv_dir() / "bin" / "python").string(), "-c", code}, dir, out, stop,
                              {{"OMP_NUM_THREADS", "2"}});
    std::string text = read_text_file(out);
    auto at = text.rfind("T=");
    // The last "T=" is used; -1 means the script printed no time.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 2));
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // The process id in the folder name keeps concurrent bench runs apart.
    fs::path dir = fs::temp_directory_path() / ("bx_bench_pyscf_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::atomic<bool> stop{false};
    PyscfSessionOptions options;
    options.threads = 2;
    // One session serves every case, so the helper is started once; starts() at the end shows
    // whether it stayed up.
    PyscfSession session(options);

    Json water = spec_from_smiles("Water", "O");
    // Warm the helper (interpreter and imports), as the first molecule of a job does once.
    Json warm = config_for("Single Point");
    // HF/STO-3G on water is the cheapest run that still loads the interpreter and imports.
    warm["method"] = "HF";
    warm["basis"] = "STO-3G";
    run_pyscf_calculation(water, warm, dir, dir / "progress.log", stop, session);

    struct Case {
        std::string label;
        Json spec;
        std::string job;
    };
    std::vector<Case> cases = {{"water B3LYP/def2-SVP single point", water, "Single Point"},
                               {"water B3LYP/def2-SVP optimisation", water, "Geometry Optimization"}};
    if (!quick) {
        const Preset* caffeine = find_preset("Caffeine");
        // Inserted at position 1, so the order is water single point, caffeine single point, water
        // optimisation.
        cases.insert(cases.begin() + 1,
                     {"caffeine B3LYP/def2-SVP single point", spec_from_smiles("Caffeine", caffeine->smiles),
                      "Single Point"});
    }
    std::printf("%-40s %10s %10s %8s %10s\n", "case", "direct_s", "runner_s", "ratio", "overhead_s");
    for (const auto& c : cases) {
        // Best of two, alternating, to damp the noise of a shared machine.
        double direct = 1e300, runner = 1e300;
        for (int rep = 0; rep < 2; ++rep) {
            // Every job other than "Single Point" here is the optimisation.
            direct = std::min(direct, direct_seconds(c.spec, c.job != "Single Point", dir));
            auto t0 = std::chrono::steady_clock::now();
            run_pyscf_calculation(c.spec, config_for(c.job), dir, dir / "progress.log", stop, session);
            runner = std::min(runner, seconds_since(t0));
        }
        // Example: direct 2.000 s and runner 2.500 s print ratio 1.250 and overhead 0.500 s.
        std::printf("%-40s %10.3f %10.3f %8.3f %10.3f\n", c.label.c_str(), direct, runner, runner / direct,
                    runner - direct);
        std::fflush(stdout);
    }
    std::printf("helper processes started: %d\n", session.starts());
    fs::remove_all(dir);
    return 0;
}
