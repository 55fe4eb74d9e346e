/*
 * Starts external programs with posix_spawn and tracks each one through the move-only Process
 * handle, which owns the pid and the parent ends of any pipes. spawn resolves the program on PATH,
 * wires the three standard streams as asked, and gives the child its own session or process group
 * so that signal_group reaches its descendants too. poll, wait and wait_for reap the child once
 * and cache its status, and terminate escalates from SIGTERM to SIGKILL. run_process_interruptible
 * watches a stop flag while output goes to a file; run_capture collects output within a time
 * limit.
 */
#include "process.h"

#include "errors.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bx {
namespace {

// Sleep between non-blocking checks; it bounds how long an exit or a stop request goes unnoticed.
constexpr auto POLL_SLICE = std::chrono::milliseconds(20);

// Copies the parent environment minus the keys named in env_set or env_unset, then appends
// env_set, so each key that is set appears with its new value. An entry without '=' is compared as
// a whole.
std::vector<std::string> build_env(const SpawnOptions& o) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view key = entry.substr(0, eq);
        for (const auto& [k, v] : o.env_set)
            if (k == key) return true;
        for (const auto& k : o.env_unset)
            if (k == key) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
    return env;
}

// A normal exit gives its code and death by a signal gives the negated signal number (SIGKILL
// gives -9); anything else gives -1.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// A name containing a slash is only checked for execute permission, not searched. Otherwise each
// non-empty PATH entry is tried in order and the first executable that is not a directory wins. An
// empty result means not found.
std::filesystem::path find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    return {};
}

Process Process::spawn(const SpawnOptions& o) {
    if (o.argv.empty()) throw Error("Gagal menjalankan program: perintah kosong");
    const std::string& program = o.argv[0];
    std::filesystem::path exe = find_program(program);
    if (exe.empty()) throw Error("Gagal menjalankan " + program + ": " + std::strerror(ENOENT));

    // Pipes are created with O_CLOEXEC, so the parent's ends do not leak into this child or any
    // later one. dup2 in the file actions clears the flag only on the child's descriptors 0, 1 and
    // 2.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int out_file = -1;
    auto cleanup = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(out_file);
    };
    auto fail = [&](const std::string& what, int err) {
        cleanup();
        throw Error("Gagal menjalankan " + program + ": " + what + std::strerror(err));
    };
    if (o.in == SpawnOptions::In::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) fail("", errno);
    if (o.out == SpawnOptions::Out::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) fail("", errno);
    if (o.err == SpawnOptions::Err::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) fail("", errno);
    if (o.out == SpawnOptions::Out::File) {
        out_file = ::open(o.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out_file < 0) fail(o.out_file.string() + ": ", errno);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    switch (o.in) {
    case SpawnOptions::In::Null: posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0); break;
    case SpawnOptions::In::Pipe: posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0); break;
    case SpawnOptions::In::Inherit: break;
    }
    switch (o.out) {
    case SpawnOptions::Out::Null: posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0); break;
    case SpawnOptions::Out::Pipe: posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1); break;
    case SpawnOptions::Out::File: posix_spawn_file_actions_adddup2(&fa, out_file, 1); break;
    case SpawnOptions::Out::Inherit: break;
    }
    switch (o.err) {
    case SpawnOptions::Err::Null: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
    case SpawnOptions::Err::Pipe: posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2); break;
    // File actions run in the order they were added, so stdout is already redirected when 2 is
    // duplicated from 1. stderr therefore follows it into the pipe, file or /dev/null.
    case SpawnOptions::Err::ToOut: posix_spawn_file_actions_adddup2(&fa, 1, 2); break;
    case SpawnOptions::Err::Inherit: break;
    }
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signals blocked and every signal at its default action, so this
    // process's masks and dispositions do not carry over. Either branch makes the child a group
    // leader whose group id equals its pid; setpgroup 0 means the child's own pid. That is what
    // lets signal_group use kill(-pid).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.new_session) flags |= POSIX_SPAWN_SETSID;
    else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> env = build_env(o);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc is reported directly.
    if (rc != 0) fail("", rc);

    Process p;
    p.pid_ = pid;
    // The child's ends are closed in the parent, so reading a pipe reaches end-of-file once every
    // writer has exited. Streams that were not piped leave their descriptor at -1.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(out_file);
    p.in_fd_ = in_pipe[1];
    p.out_fd_ = out_pipe[0];
    p.err_fd_ = err_pipe[0];
    return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Destroying the current state first kills and reaps any child still running. The source is left
// with pid -1 and closed descriptors, so its destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        this->~Process();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        in_fd_ = std::exchange(other.in_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

// A child still running when the handle goes away is killed with its whole group and reaped, so it
// does not remain a zombie.
Process::~Process() {
    if (pid_ > 0 && !poll()) {
        signal_group(SIGKILL);
        wait();
    }
    close_fds();
    pid_ = -1;
}

void Process::close_fds() {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void Process::close_stdin() { close_fd(in_fd_); }

// Once a status is cached, it is returned without another waitpid. ECHILD means the child was
// reaped elsewhere and is recorded as -1.
std::optional<int> Process::poll() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = decode_status(raw);
    else if (r < 0 && errno == ECHILD) status_ = -1;
    return status_;
}

int Process::wait() {
    while (!status_ && pid_ > 0) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) status_ = decode_status(raw);
        else if (r < 0 && errno != EINTR) status_ = -1;
    }
    return status_.value_or(-1);
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_SLICE);
    }
    return status_;
}

// Does nothing once a status is known, so an already reaped pid is not signalled. If the group
// cannot be signalled, it falls back to the single process.
void Process::signal_group(int sig) {
    if (pid_ <= 0 || status_) return;
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

// SIGTERM first, then up to grace for the child to exit, then SIGKILL and a blocking wait.
int Process::terminate(std::chrono::milliseconds grace) {
    if (poll()) return *status_;
    signal_group(SIGTERM);
    if (auto s = wait_for(grace)) return *s;
    signal_group(SIGKILL);
    return wait();
}

// stdout is appended to stdout_path, with stderr merged into it. A stop request terminates the
// child with a five-second grace and throws StopRequested. Any nonzero status, including a
// negative one from a signal, throws Error.
void run_process_interruptible(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& stdout_path, const std::atomic<bool>& stop,
                               const std::vector<std::pair<std::string, std::string>>& env_set) {
    SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    o.env_set = env_set;
    o.out = SpawnOptions::Out::File;
    o.out_file = stdout_path;
    o.err = SpawnOptions::Err::ToOut;
    Process p = Process::spawn(o);
    // Short slices so a quick program is not held back; the stop flag is
    // read on every slice, well inside the half-second promise.
    while (!p.poll()) {
        if (stop.load()) {
            p.terminate(std::chrono::seconds(5));
            throw StopRequested("Proses eksternal dihentikan oleh pengguna.");
        }
        std::this_thread::sleep_for(POLL_SLICE);
    }
    int code = *p.poll();
    if (code != 0)
        throw Error("Program eksternal gagal dengan exit code " + std::to_string(code) + ". Lihat progress.log.");
}

}  // namespace bx

namespace bx {

// A failed start does not throw: the message goes to error and started stays false. Both streams
// are read until end-of-file or the deadline, with each poll capped at 200 ms. exit_code is set
// only if the child exits before the deadline. Otherwise timed_out is set and the child is
// terminated with a two-second grace.
CommandResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::vector<std::pair<std::string, std::string>>& env_set, size_t keep) {
    CommandResult r;
    SpawnOptions o;
    o.argv = argv;
    o.env_set = env_set;
    o.out = SpawnOptions::Out::Pipe;
    o.err = SpawnOptions::Err::Pipe;
    Process p;
    try {
        p = Process::spawn(o);
    } catch (const Error& e) {
        r.error = e.what();
        return r;
    }
    r.started = true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fds[2] = {p.stdout_fd(), p.stderr_fd()};
    std::string* sinks[2] = {&r.out, &r.err};
    bool open[2] = {true, true};
    char buf[8192];
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd pfd[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                pfd[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        int ready = ::poll(pfd, n, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < n; ++k) {
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(pfd[k].fd, buf, sizeof buf);
            if (got <= 0) {
                open[which[k]] = false;
                continue;
            }
            std::string& sink = *sinks[which[k]];
            sink.append(buf, static_cast<size_t>(got));
            // Trimming only after a buffer passes twice keep avoids moving data on every read.
            // With keep 1000, a buffer that reaches 2001 bytes drops to its last 1000. The final
            // trim below cuts each buffer to at most keep.
            if (sink.size() > 2 * keep) sink.erase(0, sink.size() - keep);
        }
    }
    if (!r.timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Both pipes are closed or poll failed, and the child gets whatever time is left to exit.
        if (auto status = p.wait_for(std::max(left, std::chrono::milliseconds(0)))) r.exit_code = *status;
        else r.timed_out = true;
    }
    if (r.timed_out) p.terminate(std::chrono::seconds(2));
    for (std::string* sink : sinks)
        if (sink->size() > keep) sink->erase(0, sink->size() - keep);
    return r;
}

}  // namespace bx
