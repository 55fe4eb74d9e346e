// The helper process client: start, JSON lines both ways, stop, crash.
#include "engines/pyscf/pyscf.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/runtime.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace bx {
namespace {

// Well inside the half-second promise, so a stop lands in the step that is running.
constexpr int STOP_POLL_MS = 100;

// Caps error excerpts at 200 characters plus "...". A 500-character bad reply shows only its first
// 200 characters and the ellipsis, so a runaway line cannot flood the message.
std::string excerpt(const std::string& text) {
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

}  // namespace

fs::path pyscf_venv_dir() { return runtime_venv(); }

fs::path pyscf_helper_dir() {
    // The environment override wins only when it is set and non-empty. Otherwise the helper
    // package is taken from the source tree compiled in as BX_SOURCE_DIR.
    if (const char* env = std::getenv("BEXALUNE_PYSCF_HELPER_DIR"); env && *env) return env;
    return fs::path(BX_SOURCE_DIR) / "app" / "engines" / "pyscf";
}

// State of one helper child. alive says whether process holds a running helper. buffer carries
// partial output between read_line calls, so it must be emptied whenever a new helper starts.
struct PyscfSession::Impl {
    PyscfSessionOptions options;
    Process process;
    std::string buffer;  // bytes read past the last complete line
    bool alive = false;

    void start() {
        // Empty option paths fall back to the defaults. The interpreter is checked before
        // spawning, so a missing runtime gives a setup hint instead of a spawn failure.
        fs::path venv = options.venv.empty() ? pyscf_venv_dir() : options.venv;
        fs::path python = venv / "bin" / "python";
        std::error_code ec;
        if (!fs::exists(python, ec))
            throw Error("Python runtime PySCF tidak ditemukan di " + venv.string() +
                        ". Jalankan scripts/setup atau set BEXALUNE_VENV.");
        fs::path helper = options.helper_dir.empty() ? pyscf_helper_dir() : options.helper_dir;
        SpawnOptions o;
        o.argv = {python.string()};
        // Without python_args the helper runs as module bxpyscf. Any python_args replace that
        // module invocation entirely.
        if (options.python_args.empty()) {
            o.argv.insert(o.argv.end(), {"-m", "bxpyscf"});
        } else {
            o.argv.insert(o.argv.end(), options.python_args.begin(), options.python_args.end());
        }
        // Thread count is clamped to at least 1, so 0 or a negative value gives "1". The same
        // string feeds both thread variables.
        std::string threads = std::to_string(std::max(1, options.threads));
        // PYTHONUNBUFFERED makes Python flush each reply at once; otherwise replies could sit in
        // the helper's stdout buffer while poll waits.
        o.env_set = {{"PYTHONPATH", helper.string()},
                     {"PYTHONUNBUFFERED", "1"},
                     {"PYTHONDONTWRITEBYTECODE", "1"},
                     {"OMP_NUM_THREADS", threads},
                     {"BEXALUNE_THREADS", threads}};
        o.in = SpawnOptions::In::Pipe;
        o.out = SpawnOptions::Out::Pipe;
        o.err = SpawnOptions::Err::Inherit;
        process = Process::spawn(o);
        // Drops leftover bytes from an earlier helper, which would otherwise be read as the first
        // reply.
        buffer.clear();
        alive = true;
    }

    void kill_helper() {
        // Only a live child is terminated. Both fields are reset in every case, so the next
        // request starts a fresh helper.
        if (alive) process.terminate(std::chrono::seconds(5));
        process = Process();
        alive = false;
    }

    // Runs when a pipe reports end or error. The child gets 2 seconds to exit by itself, else it
    // is terminated with a 1 second grace, and the resulting exit code goes into the error.
    [[noreturn]] void died() {
        // Its output is closed: it is ending, or past saving.
        auto ended = process.wait_for(std::chrono::seconds(2));
        int code = ended ? *ended : process.terminate(std::chrono::seconds(1));
        process = Process();
        alive = false;
        throw Error("Helper PySCF berhenti tidak terduga (exit code " + std::to_string(code) +
                    "). Lihat progress.log.");
    }

    // write may accept only part of the data, so this loops until the newline is sent. EINTR
    // retries. Because SIGPIPE is ignored, a closed pipe shows up as a negative return, which
    // counts as the helper dying.
    void write_line(const std::string& line) {
        std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(process.stdin_fd(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) died();
            done += static_cast<size_t>(n);
        }
    }

    // One line from the helper; the stop flag is read every half second.
    std::string read_line(const std::atomic<bool>& stop, const std::string& phase) {
        for (;;) {
            // Buffered complete lines are served first, so several replies that arrive in one read
            // are returned one per call without polling.
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            // The flag is rechecked after each poll timeout of STOP_POLL_MS. The helper is killed
            // rather than shut down because it is in the middle of a request.
            if (stop.load()) {
                kill_helper();
                throw StopRequested(phase == "opt" ? "Optimasi dihentikan oleh pengguna."
                                                   : "Perhitungan dihentikan oleh pengguna.");
            }
            pollfd pfd{process.stdout_fd(), POLLIN, 0};
            int r = ::poll(&pfd, 1, STOP_POLL_MS);
            if (r < 0 && errno == EINTR) continue;
            // A timeout loops back so the stop flag is read again.
            if (r <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(process.stdout_fd(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte read is end of file: the helper closed its output.
            if (n <= 0) died();
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
};

PyscfSession::PyscfSession(PyscfSessionOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // A helper that dies while we write to it must fail the molecule, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

// shutdown can throw, and a destructor must not, so everything is swallowed here.
PyscfSession::~PyscfSession() {
    try {
        shutdown();
    } catch (...) {
    }
}

bool PyscfSession::running() const { return impl_->alive; }

// Closing stdin lets the helper exit by itself. If it is still running after 2 seconds it is
// terminated with a 5 second grace. Once stopped, further calls do nothing.
void PyscfSession::shutdown() {
    if (!impl_->alive) return;
    impl_->process.close_stdin();  // the helper's loop ends at end of input
    if (!impl_->process.wait_for(std::chrono::seconds(2))) impl_->process.terminate(std::chrono::seconds(5));
    impl_->process = Process();
    impl_->alive = false;
}

// The helper is started lazily, on first use or after a failure killed it, and starts_ counts each
// launch. Lines with "event" are progress notices and are skipped, though a phase event changes
// the stop message. ok true returns result, or {} if it is absent. A string error throws but keeps
// the helper. Any other reply kills the helper as out of step.
Json PyscfSession::request(const Json& req, const std::atomic<bool>& stop) {
    // A stop that is already requested is honoured before any helper is started or written to.
    if (stop.load()) throw StopRequested("Perhitungan dihentikan oleh pengguna.");
    if (!impl_->alive) {
        impl_->start();
        ++starts_;
    }
    impl_->write_line(dump_json(req, -1));
    std::string phase = "scf";
    for (;;) {
        std::string line = impl_->read_line(stop, phase);
        Json answer;
        try {
            answer = parse_json(line);
        } catch (const std::exception&) {
            impl_->kill_helper();
            throw Error("Helper PySCF memberi jawaban yang tidak valid: " + excerpt(line));
        }
        if (!answer.is_object()) {
            impl_->kill_helper();
            throw Error("Helper PySCF memberi jawaban yang tidak valid: " + excerpt(line));
        }
        if (answer.contains("event")) {
            if (answer["event"] == "phase" && answer.value("phase", Json()).is_string())
                phase = answer["phase"].get<std::string>();
            continue;
        }
        if (answer.value("ok", false)) return answer.value("result", Json::object());
        // The helper stays alive here: it answered in protocol and can take the next request.
        if (answer.contains("error") && answer["error"].is_string()) throw Error(answer["error"].get<std::string>());
        impl_->kill_helper();
        throw Error("Helper PySCF memberi jawaban yang tidak valid: " + excerpt(line));
    }
}

}  // namespace bx
