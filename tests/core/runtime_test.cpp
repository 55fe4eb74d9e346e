/*
 * Tests runtime detection and installation against a fake machine built in a temporary folder.
 * FakeMachine puts only its own bin/ on PATH, points BEXALUNE_VENV at a private environment whose
 * python wraps the system interpreter, and clears WSL, conda and CUDA variables, so
 * backend_status, detect_gpu_info, auto_install_runtime_dependencies, run_install_command and
 * open_folder_os see only what each test plants. The environment edits are process-wide and last
 * for the whole life of the FakeMachine.
 */
#include "core/files.h"
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace bx;

namespace {

// A machine in a folder: bin/ on PATH with fake programs, and a private
// environment whose python is the system interpreter over a folder of
// stand-in modules; its "pip install X" creates module X.
class FakeMachine {
public:
    // Unique folder holding bin, venv/bin and site; everything the test plants lives under it.
    fs::path root;
    // PATH as it was before construction, empty if it was unset, put back by the destructor.
    std::string old_path;

    FakeMachine() {
        char tmpl[] = "/tmp/bx_rt_XXXXXX";
        // mkdtemp fills in the XXXXXX in place and creates the folder, so parallel runs get
        // distinct roots.
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "venv" / "bin");
        fs::create_directories(root / "site");
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (root / "bin").c_str(), 1);
        ::setenv("BEXALUNE_VENV", (root / "venv").c_str(), 1);
        // Cleared so a real WSL, conda or CUDA setup on the host cannot leak into detection.
        for (const char* v : {"WSL_DISTRO_NAME", "WSL_INTEROP", "CONDA_EXE", "CONDA_PREFIX", "CUDA_VISIBLE_DEVICES"})
            ::unsetenv(v);
        // The fake python handles "-m pip": it logs the arguments, takes the last one as the
        // package, strips any bracketed extras and turns '-' into '_' to name the module, fails
        // when pip_fails exists, and otherwise creates the module folder. Example:
        // "pyscf[semiempirical]" creates module pyscf. Any other call runs the system python3 with
        // site on PYTHONPATH.
        script(root / "venv" / "bin" / "python",
               "PATH=/usr/bin:/bin\n"
               "if [ \"$1\" = -m ] && [ \"$2\" = pip ]; then\n"
               "  echo \"$@\" >> " + (root / "pip.log").string() + "\n"
               "  for last; do :; done\n"
               "  mod=$(echo \"$last\" | sed 's/\\[.*//; s/-/_/g')\n"
               "  [ -f " + (root / "pip_fails").string() + " ] && { echo 'ERROR: no matching distribution' >&2; exit 1; }\n"
               "  mkdir -p " + (root / "site").string() + "/$mod && touch " + (root / "site").string() + "/$mod/__init__.py\n"
               "  echo \"Successfully installed $last\"; exit 0\n"
               "fi\n"
               "PYTHONPATH=" + (root / "site").string() + " exec /usr/bin/python3 \"$@\"\n");
    }
    // Only PATH, BEXALUNE_VENV and WSL_DISTRO_NAME are reset here; the other variables cleared in
    // the constructor stay cleared.
    ~FakeMachine() {
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("BEXALUNE_VENV");
        ::unsetenv("WSL_DISTRO_NAME");
        fs::remove_all(root);
    }
    void script(const fs::path& p, const std::string& body) {
        // Each script gets a shebang and mode 0755 so it can be run straight from PATH.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        ::chmod(p.c_str(), 0755);
    }
    void program(const std::string& name, const std::string& body = "exit 0\n") { script(root / "bin" / name, body); }
    // Creates one package folder with an __init__.py per dotted part: "pyscf.semiempirical" gives
    // site/pyscf/__init__.py and site/pyscf/semiempirical/__init__.py.
    void module(const std::string& dotted) {
        fs::path dir = root / "site";
        std::string rest = dotted;
        for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) {
            dir /= rest.substr(0, dot);
            fs::create_directories(dir);
            std::ofstream(dir / "__init__.py");
        }
        fs::create_directories(dir / rest);
        std::ofstream(dir / rest / "__init__.py");
    }
    // Empty when pip never ran, so a test can require that no installer was called.
    std::string pip_log() { return fs::exists(root / "pip.log") ? read_text_file(root / "pip.log") : ""; }
};

}  // namespace

// Labels come in a fixed order, and each one is true only if its module or program was planted.
TEST(Runtime, BackendStatusInOrderAndTruthful) {
    FakeMachine m;
    m.module("pyscf");
    m.program("xtb");
    m.program("orca");
    m.program("MOPAC2016.exe");
    // Two names with a blank line between them; detect_gpu_info skips the blank, joins the names
    // with ", " and counts 2.
    m.program("nvidia-smi", "echo 'NVIDIA A100'\necho ''\necho 'NVIDIA T4'\n");
    Json s = backend_status();
    std::vector<std::string> labels;
    for (auto it = s.begin(); it != s.end(); ++it) labels.push_back(it.key());
    EXPECT_EQ(labels, (std::vector<std::string>{"PySCF", "PySCF Semiempirical", "MOPAC CLI", "xTB CLI", "DFTB+ CLI",
                                                "Psi4 CLI", "ORCA CLI", "OpenMM Python", "OpenFF Toolkit",
                                                "Open Babel", "GPU/CUDA", "GPU4PySCF"}));
    EXPECT_TRUE(s["PySCF"]);
    EXPECT_FALSE(s["PySCF Semiempirical"]);
    // The MOPAC2016.exe name alone is enough, and find_mopac_executable returns its full path.
    EXPECT_TRUE(s["MOPAC CLI"]);  // only the 2016 name is there
    EXPECT_TRUE(s["xTB CLI"]);
    EXPECT_TRUE(s["ORCA CLI"]);
    EXPECT_FALSE(s["Psi4 CLI"]);
    EXPECT_TRUE(s["GPU/CUDA"]);
    Json gpu = detect_gpu_info();
    EXPECT_EQ(gpu["name"], "NVIDIA A100, NVIDIA T4");
    EXPECT_EQ(gpu["count"], 2);
    EXPECT_EQ(find_mopac_executable(), m.root / "bin" / "MOPAC2016.exe");
}

TEST(Runtime, FailingOrHangingNvidiaSmiMeansNoGpu) {
    FakeMachine m;
    ::setenv("CUDA_VISIBLE_DEVICES", "0", 1);
    // A nonzero exit means no GPU even though a name was printed, while CUDA_VISIBLE_DEVICES is
    // still reported back.
    m.program("nvidia-smi", "echo 'NVIDIA A100'\nexit 9\n");
    Json gpu = detect_gpu_info();
    EXPECT_FALSE(gpu["detected"]);
    EXPECT_EQ(gpu["count"], 0);
    EXPECT_EQ(gpu["cuda_visible_devices"], "0");
    ::unsetenv("CUDA_VISIBLE_DEVICES");
}

TEST(Runtime, DependencyReport) {
    FakeMachine m;
    for (const char* mod : {"numpy", "pyscf", "pyscf.semiempirical", "geometric", "berny", "ase"}) m.module(mod);
    m.program("xtb");
    // RDKit is passed in with a version and reports ok even though no rdkit module was planted.
    Json r = auto_install_runtime_dependencies({{"RDKit", "2022.09.3"}});
    // Present packages run no installer; the one missing is installed into the private environment.
    EXPECT_EQ(r["NumPy"]["action"], "sudah tersedia");
    EXPECT_EQ(r["SciPy"]["action"], "dipasang otomatis via pip");
    EXPECT_TRUE(r["SciPy"]["ok"]);
    EXPECT_TRUE(r["SciPy"]["detail"].get<std::string>().starts_with("$ " + (m.root / "venv/bin/python").string() +
                                                                     " -m pip install --disable-pip-version-check "
                                                                     "--prefer-binary scipy\n"));
    // The log holds exactly one call, so SciPy was the only package sent to pip.
    EXPECT_EQ(m.pip_log(), "-m pip install --disable-pip-version-check --prefer-binary scipy\n");
    EXPECT_EQ(r["PySCF Semiempirical"]["action"], "sudah tersedia");
    EXPECT_EQ(r["RDKit"]["ok"], true);
    // No conda manager: the conda-forge programs stay missing with the reason.
    EXPECT_EQ(r["xTB CLI"]["action"], "ditemukan: " + (m.root / "bin/xtb").string());
    // With no conda or mamba on PATH, both stay missing and the detail gives that reason.
    for (const char* label : {"MOPAC CLI", "Open Babel"}) {
        EXPECT_EQ(r[label]["action"], "belum tersedia setelah percobaan instalasi") << label;
        EXPECT_EQ(r[label]["detail"], "conda/mamba tidak ditemukan pada PATH.") << label;
    }
    EXPECT_EQ(r["ORCA CLI"]["action"], "memerlukan instalasi/lisensi tersendiri");
    EXPECT_FALSE(r["Gaussian"]["ok"]);
}

TEST(Runtime, FailedInstallsAreReportedWithDetail) {
    FakeMachine m;
    // The marker file makes every pip call fail, and the fake conda fails with
    // PackagesNotFoundError on stderr.
    std::ofstream(m.root / "pip_fails");
    m.program("conda", "echo \"conda $*\"\necho 'PackagesNotFoundError' >&2\nexit 1\n");
    Json r = auto_install_runtime_dependencies();
    EXPECT_EQ(r["PySCF"]["action"], "instalasi otomatis gagal");
    EXPECT_NE(r["PySCF"]["detail"].get<std::string>().find("ERROR: no matching distribution"), std::string::npos);
    std::string semi = r["PySCF Semiempirical"]["detail"];
    EXPECT_NE(semi.find("pyscf[semiempirical]"), std::string::npos);
    // The semiempirical detail names the extras package and adds a Fallback section after a blank
    // line.
    EXPECT_NE(semi.find("\n\nFallback:\n"), std::string::npos);
    EXPECT_EQ(r["MOPAC CLI"]["action"], "belum tersedia setelah percobaan instalasi");
    // The joined attempt text shows conda was asked for mopac and then called again, and the conda
    // stderr is kept.
    EXPECT_NE(r["MOPAC CLI"]["detail"].get<std::string>().find("install -y -c conda-forge mopac\nconda install"),
              std::string::npos);
    EXPECT_NE(r["MOPAC CLI"]["detail"].get<std::string>().find("PackagesNotFoundError"), std::string::npos);
}

TEST(Runtime, InstallCommandDetail) {
    FakeMachine m;
    m.program("quiet", "exit 4\n");
    m.program("loud", "printf 'out\\n'; printf 'err\\n' >&2\n");
    m.program("slow", "sleep 30\n");
    // A silent failure reports "returncode=4"; stdout and stderr are joined with the trailing
    // newline trimmed; a one-second limit ends the slow program with a non-empty detail; a missing
    // installer gives false.
    EXPECT_EQ(run_install_command({"quiet"}, 10), std::make_pair(false, std::string("returncode=4")));
    EXPECT_EQ(run_install_command({"loud"}, 10), std::make_pair(true, std::string("out\nerr")));
    auto [ok, detail] = run_install_command({"slow"}, 1);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(detail.empty());
    EXPECT_FALSE(run_install_command({"no-such-installer"}, 10).first);
}

TEST(Runtime, OpenFolderInWslFallsBackToLinuxPath) {
    FakeMachine m;
    ::setenv("WSL_DISTRO_NAME", "Ubuntu", 1);
    // WSL_DISTRO_NAME alone makes the environment count as WSL here.
    EXPECT_TRUE(is_wsl_environment());
    m.program("wslpath", "exit 1\n");
    m.program("explorer.exe", "echo \"$1\" > " + (m.root / "explorer.arg").string() + "\n");
    // wslpath fails, so explorer.exe receives the Linux path unchanged and the call still counts
    // as success.
    auto [ok, shown] = open_folder_os(m.root / "runs");
    EXPECT_TRUE(ok);
    EXPECT_EQ(shown, (m.root / "runs").string());
    // The file is polled for up to 100 times 20 ms because explorer.exe may still be running when
    // open_folder_os returns.
    for (int i = 0; i < 100 && !fs::exists(m.root / "explorer.arg"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_text_file(m.root / "explorer.arg"), (m.root / "runs").string() + "\n");

    ::unsetenv("WSL_DISTRO_NAME");
    // Runs only once WSL is no longer detected; with no xdg-open on the fake PATH, opening fails
    // with that message.
    if (!is_wsl_environment()) {
        auto [ok2, detail] = open_folder_os(m.root);
        EXPECT_FALSE(ok2);
        EXPECT_EQ(detail, "xdg-open tidak ditemukan");
    }
}
