// run_pyscf_calculation end to end with real PySCF on tiny molecules
// (minimal basis, coarse grids, small cubes); a fake helper where PySCF
// cannot be made to fail on purpose.
#include "engines/pyscf/pyscf.h"

#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

using namespace bx;

namespace {

// Fixture root with the mol files and the ORCA program folder used by the Raman add-on test.
const fs::path FIX = fs::path(BX_FIXTURES_DIR) / "engines";

// The molblock is read from the fixture; hydroxyl.mol must be given multiplicity 2, since RHF
// refuses it and the doublet tests need it.
Json spec_of(const std::string& file, const std::string& name, int multiplicity = 1) {
    Json s;
    s["name"] = name;
    s["source"] = "test";
    s["molblock"] = read_text_file(FIX / "mol" / file);
    s["charge"] = 0;
    s["multiplicity"] = multiplicity;
    return s;
}

// STO-3G, grid level 1 and a 10-point cube grid keep each run short; conv_tol 1e-10 matches the
// direct PySCF references, so energies can be compared to within 1e-8.
Json config_of(const std::string& method, const std::string& job, const std::string& addon = "None") {
    return {{"project_name", "Uji"},      {"program_zv", "PySCF"},   {"method", method},
            {"basis", "STO-3G"},          {"job", job},              {"optimizer", OPTIMIZERS.front()},
            {"addon", addon},             {"temperature_k", 298.15}, {"pressure_pa", 101325.0},
            {"uvvis_nroots", 3},          {"cube_grid", 10},         {"scf_conv_tol", 1e-10},
            {"grid_level", 1},            {"max_opt_steps", 30},     {"max_scf_cycle", 60},
            {"threads", 1},               {"gpu_threads", 0},        {"use_gpu", false},
            {"max_memory_mb", 2000},      {"density_fitting", false}};
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Per-process, per-test folder, cleared first so checks like fs::exists only see this
        // test's files.
        dir = fs::temp_directory_path() / ("bx_runner_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        log = dir / "progress.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Every run shares session(), so the helper started by the first test is reused by the rest of
    // the suite.
    Json run(const Json& spec, const Json& config) { return run_pyscf_calculation(spec, config, dir, log, stop, session()); }
    // Turns the outcome into text: stops get a "STOP: " prefix, other errors give their message,
    // and a successful run gives "no error".
    std::string error(const Json& spec, const Json& config) {
        try {
            run(spec, config);
        } catch (const StopRequested& e) {
            return std::string("STOP: ") + e.what();
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    }
    // A refusal can happen before anything is logged, so a missing log reads as empty.
    std::string log_text() { return fs::exists(log) ? read_text_file(log) : ""; }

    // One helper for the whole suite, as one job would have.
    static PyscfSession& session() {
        // A function-local static is created on first use and lives until the test binary exits;
        // StopDuringRealScf checks that a stop leaves it without a running helper.
        static PyscfSession s;
        return s;
    }

    fs::path dir, log;
    std::atomic<bool> stop{false};
};

double direct_energy(const fs::path& dir, const std::string& code) {
    std::atomic<bool> no_stop{false};
    fs::path out = dir / "direct.txt";
    // Runs PySCF directly with the environment's own python on the same water geometry and basis;
    // code must assign e, and %r prints every digit so the comparison to 1e-8 means something.
    run_process_interruptible({(pyscf_venv_dir() / "bin" / "python").string(), "-c",
                               "from pyscf import gto, scf, dft, mp\n"
                               "mol = gto.M(atom='O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692', "
                               "basis='STO-3G', verbose=0)\n" +
                                   code + "\nprint('E=%r' % float(e))\n"},
                              dir, out, no_stop);
    std::smatch m;
    std::string text = read_text_file(out);
    // Output goes to direct.txt and the energy is taken from the "E=" token.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("E=(\\S+)"))) << text;
    return std::stod(m[1].str());
}

// The result record's keys in their exact order; the single-point test compares the iteration
// order, so adding, removing or reordering a key fails it.
const std::vector<std::string> RECORD_KEYS = {
    "name", "project_name", "source", "backend", "backend_note", "method", "job", "basis", "optimizer", "addon",
    "formula", "smiles", "inchi", "inchikey", "mw", "exact_mass", "charge", "multiplicity", "spin", "natm",
    "nelectron", "nao", "scf_converged", "energy_initial_h", "energy_final_h", "energy", "delta_e_h",
    "delta_energy", "homo_index", "lumo_index", "homo_ev", "lumo_ev", "gap_ev", "dipole_x_d", "dipole_y_d",
    "dipole_z_d", "dipole_total_d", "grad_rms_au", "grad_max_au", "frequency_count", "imaginary_frequency_count",
    "frequencies", "coords", "orbitals", "charges", "xyz", "mol", "sdf", "pdb", "dipole_vector_d",
    "dipole_magnitude_d", "cube_files", "mep_stats", "addon_meta", "addon_results", "thermochemistry",
    "optimization_energy_history"};

}  // namespace

TEST_F(RunnerTest, WaterB3lypSinglePoint) {
    Json r = run(spec_of("water.mol", "Water"), config_of("B3LYP", "Single Point"));
    std::vector<std::string> keys;
    // Collects keys in iteration order, so the comparison checks order and not just presence.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, RECORD_KEYS);

    // Same functional, grid level and tolerance as config_of, so the two energies should agree to
    // 1e-8.
    double direct = direct_energy(dir, "mf = dft.RKS(mol); mf.xc = 'B3LYP'; mf.grids.level = 1; "
                                       "mf.conv_tol = 1e-10; e = mf.kernel()");
    EXPECT_NEAR(r["energy_final_h"].get<double>(), direct, 1e-8);
    // A single point gives delta 0, no gradient (null, not zero), no frequencies and an empty
    // history.
    EXPECT_EQ(r["delta_e_h"], 0.0);
    EXPECT_TRUE(r["grad_rms_au"].is_null());
    EXPECT_TRUE(r["grad_max_au"].is_null());
    EXPECT_EQ(r["frequency_count"], 0);
    EXPECT_EQ(r["optimization_energy_history"], Json::array());
    // Four cube files including the MEP; the checkpoint file takes the spec's name.
    EXPECT_EQ(r["cube_files"].size(), 4u);
    EXPECT_TRUE(fs::exists(dir / "Water_mep.cube"));
    EXPECT_TRUE(fs::exists(dir / "Water.chk"));
    EXPECT_EQ(r["backend_note"], "Properti elektronik penuh melalui PySCF; MEP/HOMO/LUMO cube v2.5.1");
    // Water has 10 electrons in five doubly occupied restricted orbitals, so the HOMO is R5 and
    // the LUMO R6; STO-3G gives 7 atomic orbitals and so 7 orbital rows.
    EXPECT_EQ(r["homo_index"], "R5");
    EXPECT_EQ(r["lumo_index"], "R6");
    EXPECT_EQ(r["nelectron"], 10);
    EXPECT_EQ(r["nao"], 7);
    EXPECT_EQ(r["scf_converged"], true);
    EXPECT_EQ(r["natm"], 3);
    EXPECT_EQ(r["orbitals"].size(), 7u);
    EXPECT_EQ(r["charges"].size(), 3u);
    EXPECT_EQ(r["addon_meta"]["status"], "not_requested");
    EXPECT_GT(r["dipole_total_d"].get<double>(), 1.0);
    EXPECT_EQ(r["dipole_magnitude_d"], r["dipole_total_d"]);
    EXPECT_NE(r["xyz"].get<std::string>().find("Water final B3LYP/STO-3G | Single Point | PySCF"), std::string::npos);
    // Progress lines are written to the log with a closing "] " before the message, which the find
    // relies on.
    EXPECT_NE(log_text().find("] Mulai SCF awal B3LYP/STO-3G\n"), std::string::npos);
}

TEST_F(RunnerTest, RefusalsBeforeAnyWork) {
    struct Case {
        std::string method, job, addon, file, message;
    };
    // Each case must be refused with this exact message before any work starts: unknown methods
    // (including a dispersion-suffixed name), MP2 outside Single Point, anything that needs an MP2
    // Hessian (a frequency job or the IR add-on), and RHF on an open shell.
    const std::vector<Case> cases = {
        {"B3LYP-X", "Single Point", "None", "water.mol", "Metode PySCF tidak dikenal: B3LYP-X"},
        {"wB97X-D3BJ", "Single Point", "None", "water.mol", "Metode PySCF tidak dikenal: wB97X-D3BJ"},
        {"MP2", "Geometry Optimization", "None", "water.mol",
         "MP2 pada aplikasi ini dibatasi untuk Single Point agar hasil tidak menyesatkan."},
        {"MP2", "Frequency Analysis", "None", "water.mol",
         "Frequency/IR/Thermodynamics MP2 belum diaktifkan karena Hessian MP2 tidak dihitung oleh jalur PySCF ini. "
         "Pilih HF/DFT atau backend lain."},
        {"MP2", "Single Point", "IR", "water.mol",
         "Frequency/IR/Thermodynamics MP2 belum diaktifkan karena Hessian MP2 tidak dihitung oleh jalur PySCF ini. "
         "Pilih HF/DFT atau backend lain."},
        {"RHF", "Single Point", "None", "hydroxyl.mol",
         "RHF memerlukan closed-shell: spin=0 / multiplicitas 1. Gunakan ROHF atau UHF untuk open-shell."},
    };
    for (const auto& c : cases) {
        // Only the hydroxyl case is a doublet, which is what makes RHF refuse it.
        Json spec = spec_of(c.file, "M", c.file == "hydroxyl.mol" ? 2 : 1);
        EXPECT_EQ(error(spec, config_of(c.method, c.job, c.addon)), c.message) << c.method << " " << c.job;
    }
    Json bad = spec_of("water.mol", "Bad");
    // Text that is not a mol block is reported by the worker, not by the caller.
    bad["molblock"] = "not a mol block";
    EXPECT_EQ(error(bad, config_of("HF", "Single Point")), "MolBlock input gagal dibaca kembali oleh worker.");
    // None of the refused runs left a checkpoint, showing the refusals came before the SCF.
    EXPECT_FALSE(fs::exists(dir / "M.chk"));
}

TEST_F(RunnerTest, DoubletReferences) {
    Json spec = spec_of("hydroxyl.mol", "OH", 2);
    Json cfg = config_of("HF", "Single Point");
    // Any adsorption_study value makes the run skip cube generation; this object form is enough,
    // and other tests use true.
    cfg["adsorption_study"] = Json{{"roles", Json::object()}};  // skips cubes
    Json r = run(spec, cfg);
    // Spin is the alpha-minus-beta electron count, 1 for the doublet; HF on a doublet lists alpha
    // rows first and beta rows last.
    EXPECT_EQ(r["spin"], 1);
    EXPECT_EQ(r["orbitals"].front()["Spin"], "α");
    EXPECT_EQ(r["orbitals"].back()["Spin"], "β");
    EXPECT_EQ(r["cube_files"], Json::object());
    EXPECT_EQ(r["backend_note"], "Properti elektronik penuh melalui PySCF; cube dilewati untuk studi adsorpsi");

    // ROHF gives a single orbital set labelled R: 6 rows, from five oxygen and one hydrogen basis
    // function in STO-3G.
    cfg["method"] = "ROHF";
    r = run(spec, cfg);
    for (const auto& row : r["orbitals"]) EXPECT_EQ(row["Spin"], "R");
    EXPECT_EQ(r["orbitals"].size(), 6u);
}

TEST_F(RunnerTest, Mp2GradientIsTheHartreeFockReferences) {
    Json cfg = config_of("MP2", "Single Point + Gradient");
    cfg["adsorption_study"] = true;
    Json r = run(spec_of("water.mol", "Water"), cfg);
    // The reference is the MP2 total energy on top of RHF, and energy_initial_h must match it;
    // with no optimisation, the final energy equals the initial one.
    double direct = direct_energy(dir, "mf = scf.RHF(mol); mf.conv_tol = 1e-10; mf.kernel(); e = mp.MP2(mf).run().e_tot");
    EXPECT_NEAR(r["energy_initial_h"].get<double>(), direct, 1e-8);
    EXPECT_EQ(r["energy_final_h"], r["energy_initial_h"]);
    // The gradient is only checked to be present and positive.
    EXPECT_GT(r["grad_rms_au"].get<double>(), 0.0);
    EXPECT_NE(log_text().find("] Mulai korelasi MP2 single-point.\n"), std::string::npos);
}

TEST_F(RunnerTest, OptimisationWithFrequenciesAndThermochemistry) {
    Json r = run(spec_of("water.mol", "Water"),
                 config_of("HF", "Geometry Optimization + Frequency", "Thermodynamics"));
    const Json& history = r["optimization_energy_history"];
    std::string text = log_text();
    // Each "Geometry step N: E =" log line must match one history entry, and history entries carry
    // no "Energy (cm-1)" key.
    std::regex step_re("\\] Geometry step \\d+: E = ");
    auto steps = std::distance(std::sregex_iterator(text.begin(), text.end(), step_re), std::sregex_iterator());
    EXPECT_GT(history.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(steps), history.size());
    EXPECT_FALSE(history[0].contains("Energy (cm-1)"));
    // The optimisation must lower the energy from the starting geometry.
    EXPECT_LT(r["energy_final_h"].get<double>(), r["energy_initial_h"].get<double>());
    // Bent water has 3N-6 = 3 vibrational modes, none of them imaginary.
    EXPECT_EQ(r["frequency_count"], 3);
    EXPECT_EQ(r["imaginary_frequency_count"], 0);
    EXPECT_NE(text.find("] Frequency selesai: 3 mode; imaginary=0.\n"), std::string::npos);
    EXPECT_EQ(r["addon_meta"]["status"], "completed");
    EXPECT_EQ(r["addon_meta"]["message"], "Thermodynamics harmonik selesai.");
    EXPECT_FALSE(r["thermochemistry"].empty());
    // Each thermochemistry row has three fields.
    EXPECT_EQ(r["thermochemistry"][0].size(), 3u);
    EXPECT_EQ(r["backend_note"],
              "Properti elektronik penuh melalui PySCF; Hessian/frekuensi harmonik dihitung; MEP/HOMO/LUMO cube v2.5.1");
    // The final gradient at an optimised geometry is small.
    EXPECT_LT(r["grad_max_au"].get<double>(), 1e-3);

    // Near a minimum, the unprojected frequencies agree with PySCF's own
    // harmonic analysis (which projects out translations and rotations).
    std::string atoms;
    // The optimised coordinates go back to PySCF through float_repr so that the direct run uses
    // the same geometry to full precision.
    for (const auto& c : r["coords"])
        atoms += c["Unsur"].get<std::string>() + " " + float_repr(c["X (Å)"].get<double>()) + " " +
                 float_repr(c["Y (Å)"].get<double>()) + " " + float_repr(c["Z (Å)"].get<double>()) + "; ";
    std::atomic<bool> no_stop{false};
    // PySCF's analytic RHF Hessian and harmonic analysis; only the real part is printed, and the
    // "F=" line holds the values separated by commas.
    run_process_interruptible(
        {(pyscf_venv_dir() / "bin" / "python").string(), "-c",
         "from pyscf import gto, scf\nfrom pyscf.hessian import thermo\n"
         "mol = gto.M(atom='" + atoms + "', basis='STO-3G', verbose=0)\n"
         "mf = scf.RHF(mol); mf.conv_tol = 1e-10; mf.kernel()\n"
         "f = thermo.harmonic_analysis(mol, mf.Hessian().kernel())['freq_wavenumber']\n"
         "print('F=' + ','.join(repr(float(x.real)) for x in f))\n"},
        dir, dir / "direct.txt", no_stop);
    std::string text2 = read_text_file(dir / "direct.txt");
    auto at = text2.find("F=");
    ASSERT_NE(at, std::string::npos) << text2;
    std::vector<double> direct;
    std::stringstream ss(text2.substr(at + 2));
    for (std::string item; std::getline(ss, item, ',');) direct.push_back(std::stod(item));
    // Three values are required before comparing, with a tolerance of 1 cm-1 per mode.
    ASSERT_EQ(direct.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(r["frequencies"][i]["Frequency (cm-1)"].get<double>(), direct[i], 1.0) << i;
}

TEST_F(RunnerTest, FrequencyModeCounts) {
    struct Case {
        const char* file;
        const char* name;
        size_t modes;
    };
    // Linear CO2 has 3N-5 = 4 modes and a lone helium atom has none; frequency jobs still report a
    // gradient.
    for (const Case& c : {Case{"co2.mol", "CO2", 4}, Case{"helium.mol", "He", 0}}) {
        Json cfg = config_of("HF", "Frequency Analysis");
        cfg["adsorption_study"] = true;
        Json r = run(spec_of(c.file, c.name), cfg);
        EXPECT_EQ(r["frequency_count"], c.modes) << c.name;
        EXPECT_FALSE(r["grad_rms_au"].is_null()) << c.name;
    }
}

TEST_F(RunnerTest, IrAddonOnSinglePointAndFailedHessianAddon) {
    Json cfg = config_of("HF", "Single Point", "IR");
    cfg["adsorption_study"] = true;
    // The IR add-on computes frequencies on a single point, and its results are the same rows as
    // frequencies.
    Json r = run(spec_of("water.mol", "Water"), cfg);
    EXPECT_EQ(r["frequency_count"], 3);
    EXPECT_EQ(r["addon_results"], r["frequencies"]);
    EXPECT_EQ(r["addon_meta"]["message"], "IR harmonik selesai; 3 mode vibrasi dihitung tanpa thermochemistry.");

    // No analytical ROHF Hessian: the add-on fails, the molecule does not.
    cfg["method"] = "ROHF";
    cfg["addon"] = "Thermodynamics";
    r = run(spec_of("hydroxyl.mol", "OH", 2), cfg);
    EXPECT_EQ(r["addon_meta"]["status"], "failed");
    EXPECT_EQ(r["addon_meta"]["message"].get<std::string>().rfind("Hessian tidak tersedia untuk metode/referensi PySCF ini: ", 0), 0u);
    EXPECT_EQ(r["thermochemistry"], Json::array());
    EXPECT_NE(log_text().find("] Add-On Thermodynamics gagal: Hessian tidak tersedia"), std::string::npos);

    // In a frequency job the same failure fails the molecule.
    cfg["job"] = "Frequency Analysis";
    cfg["addon"] = "None";
    EXPECT_EQ(error(spec_of("hydroxyl.mol", "OH", 2), cfg).rfind("Hessian tidak tersedia untuk metode/referensi PySCF ini: ", 0), 0u);
}

TEST_F(RunnerTest, UvVisNmrAndRamanAddons) {
    // UV-Vis on HF is labelled TDHF and returns uvvis_nroots (3) excited states.
    Json cfg = config_of("HF", "Single Point", "UV-Vis");
    cfg["adsorption_study"] = true;
    Json r = run(spec_of("water.mol", "Water"), cfg);
    ASSERT_EQ(r["addon_results"].size(), 3u) << r["addon_meta"].dump();
    EXPECT_EQ(r["addon_results"][0]["Method"], "TDHF");
    EXPECT_GT(r["addon_results"][0]["Wavelength (nm)"].get<double>(), 0.0);
    EXPECT_EQ(r["addon_meta"]["message"], "3 excited states dihitung.");

    // NMR gives one shielding row per atom in input order, so row 1 is the first hydrogen.
    cfg["addon"] = "NMR";
    r = run(spec_of("water.mol", "Water"), cfg);
    ASSERT_EQ(r["addon_results"].size(), 3u);
    EXPECT_EQ(r["addon_results"][1]["Unsur"], "H");
    EXPECT_EQ(r["addon_meta"]["message"], "Shielding NMR dihitung untuk 3 atom.");

    // PATH is changed only around the Raman run, so the ORCA add-on finds the fixture program; the
    // input shows that the method and basis come from the run's config.
    std::string old_path = std::getenv("PATH");
    setenv("PATH", ((FIX / "orca_bin").string() + ":/usr/bin:/bin").c_str(), 1);
    cfg["addon"] = "Raman";
    r = run(spec_of("water.mol", "Water"), cfg);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r["addon_meta"]["name"], "Raman");
    EXPECT_EQ(r["addon_meta"]["status"], "completed");
    EXPECT_EQ(r["addon_results"].size(), 3u);
    EXPECT_NE(read_text_file(dir / "addon_raman_orca.inp").find("! HF STO-3G Freq TightSCF\n"), std::string::npos);
}

TEST_F(RunnerTest, StopDuringHelperWork) {
    PyscfSessionOptions o;
    // This helper reads one request and then sleeps, so only the stop can end the request; it runs
    // in a separate session, not the shared one.
    o.python_args = {"-c", "import sys, time; sys.stdin.readline(); time.sleep(60)"};
    PyscfSession slow(o);
    // The detached thread sets the flag after 200 ms, long after the request has started.
    std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    }).detach();
    try {
        run_pyscf_calculation(spec_of("water.mol", "Water"), config_of("HF", "Single Point"), dir, log, stop, slow);
        FAIL() << "no stop";
    } catch (const StopRequested& e) {
        EXPECT_STREQ(e.what(), "Perhitungan dihentikan oleh pengguna.");
    }
    // After a stop the helper process must be gone, not left sleeping.
    EXPECT_FALSE(slow.running());
}

TEST_F(RunnerTest, StopDuringRealScf) {
    Json cfg = config_of("B3LYP", "Single Point + Gradient");
    // The larger basis and grid make the SCF run long enough for the stop to arrive while it is
    // still going.
    cfg["basis"] = "def2-TZVP";  // an SCF long enough for the stop to land inside it
    cfg["grid_level"] = 3;
    std::atomic<bool> done{false};
    // Polls the log every 10 ms and sets stop at the first "SCF cycle" line; done lets it exit if
    // the run ends first, so join never hangs.
    std::thread watcher([&] {
        while (!done.load()) {
            if (log_text().find("] SCF cycle ") != std::string::npos) {
                stop = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string message = error(spec_of("water.mol", "Water"), cfg);
    done = true;
    watcher.join();
    EXPECT_EQ(message, "STOP: Perhitungan dihentikan oleh pengguna.");
    // The final-gradient step must never start after the stop, and the shared helper must have
    // been ended.
    EXPECT_EQ(log_text().find("Menghitung gradien final."), std::string::npos);
    EXPECT_FALSE(session().running());
}

TEST_F(RunnerTest, MissingDipoleIsNaNInComponentsAndNullElsewhere) {
    // A helper that answers like PySCF whose dipole failed.
    PyscfSessionOptions o;
    // Follows the helper protocol: one JSON request per stdin line, one {"ok": true, "result":
    // ...} JSON line per answer; the cube request gets empty results, and the calculate answer has
    // dipole and mulliken set to None.
    o.python_args = {
        "-c",
        "import sys, json\n"
        "for line in sys.stdin:\n"
        "    req = json.loads(line)\n"
        "    if req['op'] == 'calculate':\n"
        "        res = {'e_initial': -1.0, 'e_final': -1.0, 'history': [], 'converged': True, 'nelectron': 10,\n"
        "               'nao': 7, 'orbital_kind': 'R', 'mo_energy': [[-1.0, 0.5]], 'mo_occ': [[2.0, 0.0]],\n"
        "               'mulliken': None, 'dipole': None, 'symbols': ['O', 'H', 'H'],\n"
        "               'coords': [a[1] for a in req['atoms']], 'masses': [16.0, 1.0, 1.0]}\n"
        "    else:\n"
        "        res = {'cube_files': {}, 'mep_stats': {}}\n"
        "    print(json.dumps({'ok': True, 'result': res}), flush=True)\n"};
    PyscfSession fake(o);
    Json r = run_pyscf_calculation(spec_of("water.mol", "Water"), config_of("HF", "Single Point"), dir, log, stop, fake);
    // A missing dipole gives NaN components, a vector of three nulls, and null total and
    // magnitude; missing Mulliken charges give an empty array.
    EXPECT_TRUE(std::isnan(r["dipole_x_d"].get<double>()));
    EXPECT_TRUE(std::isnan(r["dipole_z_d"].get<double>()));
    EXPECT_EQ(r["dipole_vector_d"], Json::array({nullptr, nullptr, nullptr}));
    EXPECT_TRUE(r["dipole_total_d"].is_null());
    EXPECT_TRUE(r["dipole_magnitude_d"].is_null());
    EXPECT_EQ(r["charges"], Json::array());
}
