/*
 * Finds the Python environment and the external programs the engines depend on, reports which are
 * present, and installs missing ones. Module checks run a probe script in that environment's
 * interpreter. The answers go into a process-wide cache keyed by interpreter and module, which is
 * refreshed in the background once an entry is older than fifteen seconds. A successful pip
 * install clears the cache so that the next check probes again. auto_install_runtime_dependencies
 * walks pip packages, conda-forge tools and detect-only programs, filling one report entry per
 * item, while GPU names come from nvidia-smi with their own one-minute cache.
 */
#include "runtime.h"

#include "files.h"
#include "process.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;
// Age after which a cached module answer is refreshed; the refresh runs in the background when
// every module asked for is already cached.
constexpr auto MODULE_CACHE_TTL = std::chrono::seconds(15);

// An unset variable and one set to the empty string both yield the fallback.
std::string env_or(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Keeps the last n bytes, e.g. tail("abcdef", 4) gives "cdef"; shorter strings come back whole.
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }


// seen maps "<python>\n<module>" to whether the import worked and when that was checked.
// refreshing is set while a background probe runs, so that at most one runs at a time. All fields
// are guarded by mu.
struct ModuleCache {
    std::mutex mu;
    std::map<std::string, std::pair<bool, Clock::time_point>> seen;
    bool refreshing = false;
};
ModuleCache& module_cache() {
    static ModuleCache cache;
    return cache;
}

// Drops every answer, for all interpreters, so the next query must probe again synchronously.
void forget_modules() {
    std::lock_guard lock(module_cache().mu);
    module_cache().seen.clear();
}

// One report entry: ok, a short action text and optional command detail.
Json entry(bool ok, const std::string& action, const std::string& detail = "") {
    return Json{{"ok", ok}, {"action", action}, {"detail", detail}};
}

}  // namespace

// Resolution order: BEXALUNE_VENV when it is set and non-empty, then the source tree's .venv if it
// has bin/python, then runtime-venv under data_dir(). The first and last choices are not checked
// to exist.
std::filesystem::path runtime_venv() {
    std::string env = env_or("BEXALUNE_VENV");
    if (!env.empty()) return env;
#ifdef BX_SOURCE_DIR
    std::filesystem::path tree = std::filesystem::path(BX_SOURCE_DIR) / ".venv";
    if (std::filesystem::exists(tree / "bin" / "python")) return tree;
#endif
    return data_dir() / "runtime-venv";
}

std::filesystem::path runtime_python() { return runtime_venv() / "bin" / "python"; }

namespace {

// One interpreter start answers for all the modules; any failure to import,
// not only ImportError, counts as unavailable.
void probe_modules(const std::string& python, const std::vector<std::string>& modules) {
    // The module names arrive as argv rather than inside the script, and the one JSON line printed
    // maps each name to true or false. Catching BaseException keeps a module that calls sys.exit
    // on import from stopping the loop.
    std::string script =
        "import importlib, json, sys\n"
        "out = {}\n"
        "for name in sys.argv[1:]:\n"
        "    try:\n"
        "        importlib.import_module(name)\n"
        "        out[name] = True\n"
        "    except BaseException:\n"
        "        out[name] = False\n"
        "print(json.dumps(out))\n";
    std::vector<std::string> argv = {python, "-c", script};
    argv.insert(argv.end(), modules.begin(), modules.end());
    // Under the 60-second limit, a probe that fails to start, times out, exits non-zero or prints
    // unparsable JSON leaves answer null; every module is then recorded as unavailable.
    CommandResult r = run_capture(argv, std::chrono::seconds(60));
    Json answer;
    try {
        if (r.started && !r.timed_out && r.exit_code == 0) answer = parse_json(trim(r.out));
    } catch (...) {
    }
    auto& cache = module_cache();
    std::lock_guard lock(cache.mu);
    // Every requested module gets an entry stamped now, even on failure, so a broken interpreter
    // is not probed again until the entry goes stale. A module absent from the answer counts as
    // false.
    for (const auto& m : modules) cache.seen[python + "\n" + m] = {answer.is_object() && answer.value(m, false), Clock::now()};
}

}  // namespace

// Returns one flag per module, in the order the modules were given.
std::vector<bool> modules_available(const std::vector<std::string>& modules) {
    auto& cache = module_cache();
    // Keyed by interpreter too: another environment knows other modules.
    const std::string python = runtime_python().string();
    // missing holds modules with no entry for this interpreter; stale holds those whose entry is
    // older than MODULE_CACHE_TTL.
    std::vector<std::string> missing, stale;
    {
        std::lock_guard lock(cache.mu);
        for (const auto& m : modules) {
            auto it = cache.seen.find(python + "\n" + m);
            if (it == cache.seen.end()) missing.push_back(m);
            else if (Clock::now() - it->second.second > MODULE_CACHE_TTL) stale.push_back(m);
        }
    }
    // Only a module never seen makes the caller wait; an old answer is served
    // while a background probe refreshes it, so page runs stay fast.
    if (!missing.empty()) {
        // Stale modules join the synchronous probe, so one interpreter start refreshes them too.
        missing.insert(missing.end(), stale.begin(), stale.end());
        probe_modules(python, missing);
    } else if (!stale.empty()) {
        // Test-and-set under the lock: a caller that arrives while a refresh runs starts none and
        // reads the old answers.
        bool start = false;
        {
            std::lock_guard lock(cache.mu);
            start = !cache.refreshing;
            cache.refreshing = true;
        }
        if (start) {
            // The detached thread captures python and stale by value, since this call may return
            // before the thread finishes; it clears refreshing afterwards.
            std::thread([python, stale] {
                probe_modules(python, stale);
                std::lock_guard lock(module_cache().mu);
                module_cache().refreshing = false;
            }).detach();
        }
    }
    std::vector<bool> out;
    std::lock_guard lock(cache.mu);
    // Every module has an entry by now, either from earlier or from the probe above, so operator[]
    // only reads here.
    for (const auto& m : modules) out.push_back(cache.seen[python + "\n" + m].first);
    return out;
}

bool module_available(const std::string& module) { return modules_available({module})[0]; }

// The first name found on PATH wins, so the list order is the order of preference; the result is
// empty when none is found.
std::filesystem::path executable_available(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        auto p = find_program(n);
        if (!p.empty()) return p;
    }
    return {};
}

std::filesystem::path find_mopac_executable() {
    return executable_available({"mopac", "MOPAC", "mopac.exe", "MOPAC2016.exe", "MOPAC2023.exe", "MOPAC2024.exe"});
}

// mamba is preferred over conda; CONDA_EXE is used only when neither is on PATH and the file it
// names exists.
std::filesystem::path active_conda_manager() {
    if (auto p = executable_available({"mamba"}); !p.empty()) return p;
    if (auto p = executable_available({"conda"}); !p.empty()) return p;
    std::string exe = env_or("CONDA_EXE");
    if (!exe.empty() && std::filesystem::exists(exe)) return exe;
    return {};
}

// Returns success plus a detail: the last 4000 bytes of stdout and of stderr, each trimmed and
// joined by a newline. A run with no output gives "returncode=N" instead, e.g. a silent exit 1
// returns {false, "returncode=1"}. A failed start or a timeout returns false with its reason.
std::pair<bool, std::string> run_install_command(const std::vector<std::string>& argv, int timeout_seconds) {
    CommandResult r = run_capture(argv, std::chrono::seconds(timeout_seconds));
    if (!r.started) return {false, r.error};
    if (r.timed_out)
        return {false, "Batas waktu " + std::to_string(timeout_seconds) + " detik terlampaui: " + argv.front()};
    std::vector<std::string> parts;
    for (const std::string* s : {&r.out, &r.err}) {
        std::string t = trim(tail(*s, 4000));
        if (!t.empty()) parts.push_back(t);
    }
    std::string detail;
    for (size_t i = 0; i < parts.size(); ++i) detail += (i ? "\n" : "") + parts[i];
    if (detail.empty()) detail = "returncode=" + std::to_string(r.exit_code);
    return {r.exit_code == 0, detail};
}

namespace {
std::string command_text(const std::vector<std::string>& argv) {
    std::string s = "$";
    for (const auto& a : argv) s += " " + a;
    return s;
}
}  // namespace

// Installs into the runtime venv's interpreter with a 30-minute limit. On success the module cache
// is cleared, so the next check sees the new package. The detail starts with the command line
// written as "$ arg arg ...".
std::pair<bool, std::string> install_pip_package(const std::string& name) {
    std::vector<std::string> argv = {runtime_python().string(), "-m", "pip", "install", "--disable-pip-version-check",
                                     "--prefer-binary", name};
    auto [ok, detail] = run_install_command(argv, 1800);
    if (ok) forget_modules();
    return {ok, command_text(argv) + "\n" + detail};
}

// When CONDA_PREFIX is set, -p targets that environment. The limit is 40 minutes, and the module
// cache is left as it is.
std::pair<bool, std::string> install_conda_package(const std::string& name) {
    auto manager = active_conda_manager();
    if (manager.empty()) return {false, "conda/mamba tidak ditemukan pada PATH."};
    std::vector<std::string> argv = {manager.string(), "install", "-y", "-c", "conda-forge"};
    std::string prefix = env_or("CONDA_PREFIX");
    if (!prefix.empty()) {
        argv.push_back("-p");
        argv.push_back(prefix);
    }
    argv.push_back(name);
    auto [ok, detail] = run_install_command(argv, 2400);
    return {ok, command_text(argv) + "\n" + detail};
}

Json auto_install_runtime_dependencies(const std::vector<std::pair<std::string, std::string>>& compiled) {
    Json report = Json::object();
    // The PySCF helper's packages, in its private environment.
    const std::vector<std::array<const char*, 3>> python = {
        {"NumPy", "numpy", "numpy"},       {"SciPy", "scipy", "scipy"},  {"PySCF", "pyscf", "pyscf"},
        {"geomeTRIC", "geometric", "geometric"}, {"PyBerny", "berny", "pyberny"}, {"ASE", "ase", "ase"},
    };
    // Each python entry is a label, an import name and a pip name. The import names are probed in
    // one call, with pyscf.semiempirical appended last, so present.back() is its answer.
    std::vector<std::string> names;
    for (const auto& p : python) names.push_back(p[1]);
    names.push_back("pyscf.semiempirical");
    std::vector<bool> present = modules_available(names);
    for (size_t i = 0; i < python.size(); ++i) {
        const auto& [label, module, pip] = python[i];
        if (present[i]) {
            report[label] = entry(true, "sudah tersedia");
            continue;
        }
        // A failed install skips the re-check. A successful one has cleared the cache, so
        // module_available probes afresh and confirms that the import really works.
        auto [ok, detail] = install_pip_package(pip);
        bool now = ok && module_available(module);
        report[label] = entry(now, now ? "dipasang otomatis via pip" : "instalasi otomatis gagal", detail);
    }
    if (present.back()) {
        report["PySCF Semiempirical"] = entry(true, "sudah tersedia");
    } else {
        // Both attempts come from the package registry; source downloads
        // from elsewhere are not installed.
        auto [ok1, detail1] = install_pip_package("pyscf[semiempirical]");
        std::string detail = detail1;
        // The second package name is tried only when the first attempt left the module
        // unimportable; its output is appended under a Fallback heading.
        if (!module_available("pyscf.semiempirical")) {
            auto [ok2, detail2] = install_pip_package("pyscf-semiempirical");
            detail += "\n\nFallback:\n" + detail2;
        }
        bool now = module_available("pyscf.semiempirical");
        report["PySCF Semiempirical"] = entry(now, now ? "dipasang otomatis" : "instalasi otomatis gagal", detail);
    }
    // Libraries linked into the program are reported as ok with their version text, without any
    // lookup.
    for (const auto& [label, version] : compiled) report[label] = entry(true, "tertaut dalam program: " + version);

    struct Conda {
        const char* label;
        std::vector<std::string> names;
        const char* package;
    };
    const Conda conda[] = {
        {"MOPAC CLI", {"mopac", "MOPAC", "mopac.exe", "MOPAC2023.exe", "MOPAC2024.exe"}, "mopac"},
        {"xTB CLI", {"xtb", "xtb.exe"}, "xtb"},
        {"Open Babel", {"obabel", "obabel.exe"}, "openbabel"},
    };
    // Each conda tool is looked up and installed from conda-forge only when absent, then looked up
    // again. The report follows the second lookup, not the install's exit code.
    for (const auto& c : conda) {
        auto found = executable_available(c.names);
        if (!found.empty()) {
            report[c.label] = entry(true, "ditemukan: " + found.string());
            continue;
        }
        auto [ok, detail] = install_conda_package(c.package);
        found = executable_available(c.names);
        report[c.label] = entry(!found.empty(),
                                found.empty() ? "belum tersedia setelah percobaan instalasi"
                                              : "dipasang otomatis via conda-forge: " + found.string(),
                                detail);
    }
    struct Detect {
        const char* label;
        std::vector<std::string> names;
    };
    const Detect detect[] = {{"ORCA CLI", {"orca", "orca.exe"}}, {"Gaussian", {"g16", "g09", "g03"}},
                             {"NBO", {"nbo7", "nbo6", "nbo"}}};
    // These programs are never installed; they are only reported as found or as needing their own
    // installation or licence.
    for (const auto& d : detect) {
        auto found = executable_available(d.names);
        report[d.label] = found.empty() ? entry(false, "memerlukan instalasi/lisensi tersendiri")
                                        : entry(true, "ditemukan: " + found.string());
    }
    return report;
}

namespace {

// nvidia-smi answers once a minute at most: page runs call this every time,
// and a hanging driver must not freeze each of them for its time limit.
std::vector<std::string> gpu_names() {
    static std::mutex mutex;
    struct Answer {
        Clock::time_point at;
        std::filesystem::path program;  // another nvidia-smi on PATH asks again
        std::vector<std::string> names;
    };
    static std::optional<Answer> cached;
    std::lock_guard lock(mutex);
    auto smi = find_program("nvidia-smi");
    // The cached answer is reused only when it is under 60 seconds old and the same nvidia-smi
    // path is found. A missing nvidia-smi caches an empty list in the same way.
    if (cached && cached->program == smi && Clock::now() - cached->at < std::chrono::seconds(60)) return cached->names;
    std::vector<std::string> names;
    if (!smi.empty()) {
        CommandResult r = run_capture({smi.string(), "--query-gpu=name", "--format=csv,noheader"},
                                      std::chrono::seconds(10));
        // Any failure yields no names rather than an error; each non-blank output line, trimmed,
        // counts as one GPU.
        if (r.started && !r.timed_out && r.exit_code == 0) {
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);)
                if (!trim(line).empty()) names.push_back(trim(line));
        }
    }
    cached = Answer{Clock::now(), smi, names};
    return names;
}

}  // namespace

// The defaults describe no GPU. When names are found, name joins them with ", " and count is their
// number, e.g. two cards give count 2. gpu4pyscf is checked even when no GPU is seen.
Json detect_gpu_info() {
    Json info = {{"detected", false}, {"name", ""}, {"count", 0},
                 {"cuda_visible_devices", env_or("CUDA_VISIBLE_DEVICES")}, {"gpu4pyscf", false}};
    std::vector<std::string> names = gpu_names();
    if (!names.empty()) {
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        info["detected"] = true;
        info["name"] = joined;
        info["count"] = names.size();
    }
    info["gpu4pyscf"] = module_available("gpu4pyscf");
    return info;
}

Json backend_status() {
    // mods follows this list's order, so indices 0 to 4 are pyscf, pyscf.semiempirical, openmm,
    // openff.toolkit and gpu4pyscf.
    std::vector<bool> mods = modules_available({"pyscf", "pyscf.semiempirical", "openmm", "openff.toolkit", "gpu4pyscf"});
    Json gpu = detect_gpu_info();
    Json status = Json::object();
    status["PySCF"] = bool(mods[0]);
    status["PySCF Semiempirical"] = bool(mods[1]);
    status["MOPAC CLI"] = !find_mopac_executable().empty();
    status["xTB CLI"] = !executable_available({"xtb", "xtb.exe"}).empty();
    status["DFTB+ CLI"] = !executable_available({"dftb+", "dftb+.exe"}).empty();
    status["Psi4 CLI"] = !executable_available({"psi4", "psi4.exe"}).empty();
    status["ORCA CLI"] = !executable_available({"orca", "orca.exe"}).empty();
    status["OpenMM Python"] = bool(mods[2]);
    status["OpenFF Toolkit"] = bool(mods[3]);
    status["Open Babel"] = !executable_available({"obabel", "obabel.exe"}).empty();
    status["GPU/CUDA"] = gpu["detected"].get<bool>();
    status["GPU4PySCF"] = bool(mods[4]);
    return status;
}

// Either WSL variable settles the answer. Otherwise a "microsoft" in /proc/version, compared in
// lower case, marks WSL, and an unreadable file gives empty text and false.
bool is_wsl_environment() {
    if (!env_or("WSL_DISTRO_NAME").empty() || !env_or("WSL_INTEROP").empty()) return true;
    try {
        std::ifstream in("/proc/version");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text.find("microsoft") != std::string::npos;
    } catch (...) {
        return false;
    }
}

std::pair<bool, std::string> open_folder_os(const std::filesystem::path& folder) {
    try {
        std::string text = folder.string();
        // A leading "~" is replaced by HOME, e.g. "~/runs" with HOME=/home/u becomes /home/u/runs.
        if (!text.empty() && text[0] == '~') text = env_or("HOME") + text.substr(1);
        std::filesystem::path abs = std::filesystem::absolute(text);
        // The program is spawned in a new session with its output discarded, so the browser runs
        // apart from this program's process group. spawn throws on failure, and the catch below
        // turns that into {false, reason}.
        auto start_detached = [](std::vector<std::string> argv) {
            SpawnOptions o;
            o.argv = std::move(argv);
            o.out = SpawnOptions::Out::Null;
            o.err = SpawnOptions::Err::Null;
            o.new_session = true;
            Process p = Process::spawn(o);
            // Not waited for: a reaper thread collects it so no zombie stays.
            std::thread([child = std::move(p)]() mutable { child.wait(); }).detach();
        };
        // Under WSL, the Linux path is converted by wslpath -w for Windows Explorer; if that
        // fails, the Linux path is passed on as it is. A fixed explorer.exe location is used when
        // none is on PATH.
        if (is_wsl_environment()) {
            std::string shown = abs.string();
            CommandResult r = run_capture({"wslpath", "-w", abs.string()}, std::chrono::seconds(10));
            if (r.started && !r.timed_out && r.exit_code == 0 && !trim(r.out).empty()) shown = trim(r.out);
            auto explorer = find_program("explorer.exe");
            start_detached({explorer.empty() ? "/mnt/c/Windows/explorer.exe" : explorer.string(), shown});
            return {true, shown};
        }
        auto xdg = find_program("xdg-open");
        // Returns the shown path on success; the launcher's own outcome is not awaited.
        if (xdg.empty()) return {false, "xdg-open tidak ditemukan"};
        start_detached({xdg.string(), abs.string()});
        return {true, abs.string()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace bx
