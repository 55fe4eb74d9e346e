// The helper session: fake helpers for crashes, garbage and stops, and the
// real helper against PySCF called directly in the same environment.
#include "engines/pyscf/pyscf.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <thread>

using namespace bx;

namespace {

// Builds a session whose helper is python -c with the given code instead of the real helper
// package.
PyscfSession fake(const std::string& code) {
    PyscfSessionOptions o;
    o.python_args = {"-c", code};
    return PyscfSession(o);
}

// Same outcome-to-text helper as in the runner tests: "STOP: " for stops, the message for errors,
// "no error" on success.
std::string error_of(PyscfSession& s, const Json& req, const std::atomic<bool>& stop) {
    try {
        s.request(req, stop);
    } catch (const StopRequested& e) {
        return std::string("STOP: ") + e.what();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Sets the flag from a detached thread after ms milliseconds; each caller keeps its flag alive
// inside a request that only returns once the flag is set.
void stop_after(std::atomic<bool>& stop, int ms) {
    std::thread([&stop, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        stop = true;
    }).detach();
}

fs::path temp_dir(const std::string& name) {
    // The process id keeps folders from parallel test binaries apart; removing first clears
    // leftovers.
    fs::path d = fs::temp_directory_path() / ("bx_session_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(PyscfSession, FindsTheRepositoryEnvironment) {
    // Tests run from the build tree, so the repository's .venv is the default.
    if (!std::getenv("BEXALUNE_VENV")) {
        EXPECT_EQ(pyscf_venv_dir(), fs::path(BX_FIXTURES_DIR).parent_path().parent_path() / ".venv");
    }
    EXPECT_TRUE(fs::exists(pyscf_helper_dir() / "bxpyscf" / "__main__.py"));
}

TEST(PyscfSession, CrashedHelperFailsTheRequestAndTheNextStartsANewOne) {
    std::atomic<bool> stop{false};
    // The helper reads the request and exits with code 3; the request fails with that code and the
    // session no longer counts as running.
    auto s = fake("import sys; sys.stdin.readline(); sys.exit(3)");
    EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), "Helper PySCF berhenti tidak terduga (exit code 3). Lihat progress.log.");
    EXPECT_FALSE(s.running());
    // The next request starts a fresh helper, which crashes the same way, so two starts are
    // counted.
    EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), "Helper PySCF berhenti tidak terduga (exit code 3). Lihat progress.log.");
    EXPECT_EQ(s.starts(), 2);
}

TEST(PyscfSession, GarbageAnswerIsAnErrorAndEndsTheHelper) {
    std::atomic<bool> stop{false};
    // A non-JSON line is rejected with its text quoted, and the helper is killed even though it
    // would sleep for another 30 s.
    auto s = fake("import sys, time; sys.stdin.readline(); print('Traceback: oops', flush=True); time.sleep(30)");
    EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), "Helper PySCF memberi jawaban yang tidak valid: Traceback: oops");
    EXPECT_FALSE(s.running());
}

TEST(PyscfSession, HelperErrorTextIsPassedOnAndTheHelperKept) {
    std::atomic<bool> stop{false};
    // Event lines such as the phase report are skipped until the answer line; this helper loops
    // over stdin, so it stays alive between requests.
    auto s = fake(
        "import sys, json\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps({'event': 'phase', 'phase': 'scf'}), flush=True)\n"
        "    print(json.dumps({'ok': False, 'error': 'SCF tidak konvergen, termasuk setelah fallback Newton.'}), flush=True)\n");
    EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), "SCF tidak konvergen, termasuk setelah fallback Newton.");
    // An ok:false answer passes its error text on unchanged and keeps the helper, so the second
    // request is served by the same process.
    EXPECT_TRUE(s.running());
    EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), "SCF tidak konvergen, termasuk setelah fallback Newton.");
    EXPECT_EQ(s.starts(), 1);
}

TEST(PyscfSession, StopEndsTheHelperWithThePhaseMessage) {
    struct Case {
        const char* code;
        const char* message;
    };
    // The stop message follows the last phase reported: none gives the general message, while
    // "opt" gives the optimisation message.
    const Case cases[] = {
        {"import sys, time; sys.stdin.readline(); time.sleep(60)", "STOP: Perhitungan dihentikan oleh pengguna."},
        {"import sys, time; sys.stdin.readline(); print('{\"event\": \"phase\", \"phase\": \"opt\"}', flush=True); "
         "time.sleep(60)",
         "STOP: Optimasi dihentikan oleh pengguna."},
    };
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        auto s = fake(c.code);
        stop_after(stop, 200);
        EXPECT_EQ(error_of(s, {{"op", "x"}}, stop), c.message);
        EXPECT_FALSE(s.running());
    }
}

TEST(PyscfSession, RealHelperMatchesDirectPyscf) {
    fs::path dir = temp_dir("real");
    std::atomic<bool> stop{false};
    PyscfSession s;
    // Atoms are sent as [symbol, [x, y, z]], and gradient true asks for a final gradient with one
    // row per atom.
    Json req = {{"op", "calculate"},
                {"progress_log", (dir / "progress.log").string()},
                {"cwd", dir.string()},
                {"atoms", Json::array({Json::array({"O", {0.0, 0.0, 0.1173}}), Json::array({"H", {0.0, 0.7572, -0.4692}}),
                                       Json::array({"H", {0.0, -0.7572, -0.4692}})})},
                {"method", "HF"},
                {"basis", "STO-3G"},
                {"charge", 0},
                {"spin", 0},
                {"scf_kind", "RHF"},
                {"conv_tol", 1e-10},
                {"max_cycle", 50},
                {"gradient", true}};
    Json r = s.request(req, stop);

    fs::path out = dir / "direct.txt";
    run_process_interruptible(
        {(pyscf_venv_dir() / "bin" / "python").string(), "-c",
         "from pyscf import gto, scf\n"
         "mol = gto.M(atom='O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692', basis='STO-3G', verbose=0)\n"
         "mf = scf.RHF(mol); mf.conv_tol = 1e-10; print(repr(float(mf.kernel())))\n"},
        dir, out, stop);
    // The direct run prints only the repr of the energy, so stod reads the whole file.
    double direct = std::stod(read_text_file(out));
    EXPECT_NEAR(r["e_final"].get<double>(), direct, 1e-8);
    EXPECT_EQ(r["nelectron"], 10);
    EXPECT_EQ(r["nao"], 7);
    EXPECT_EQ(r["gradient"].size(), 3u);
    std::string log = read_text_file(dir / "progress.log");
    EXPECT_NE(log.find("] Mulai SCF awal HF/STO-3G\n"), std::string::npos);
    EXPECT_NE(log.find("] Menghitung gradien final.\n"), std::string::npos);
    // PySCF's own printed output also ends up in the progress log.
    EXPECT_NE(log.find("converged SCF energy"), std::string::npos);  // PySCF's own output

    // A second molecule reuses the same helper.
    req["basis"] = "3-21G";
    s.request(req, stop);
    EXPECT_EQ(s.starts(), 1);
    fs::remove_all(dir);
}
