#pragma once
// Outside programs: started with an argument list (never a shell), in their
// own process group, and ended as a group (SIGTERM, then SIGKILL after a
// grace period). Used by the supervisor for its children, by the PySCF
// helper client and by every engine that runs a command-line program.
//
// Threads: a Process object belongs to one thread; the stop flag it may be
// handed is only read.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace bx {

struct SpawnOptions {
    enum class In { Inherit, Null, Pipe };
    enum class Out { Inherit, Null, Pipe, File };   // File: append to out_file
    enum class Err { Inherit, Null, Pipe, ToOut };  // ToOut: merged into stdout

    std::vector<std::string> argv;            // argv[0] is looked up on PATH when it has no "/"
    std::filesystem::path cwd;                // empty: the caller's folder
    std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
    std::vector<std::string> env_unset;
    In in = In::Null;
    Out out = Out::Inherit;
    Err err = Err::Inherit;
    std::filesystem::path out_file;           // for Out::File
    bool new_session = false;                 // setsid(); else only a new process group
};

class Process {
public:
    // Throws Error("Gagal menjalankan {program}: {reason}") when it cannot start.
    static Process spawn(const SpawnOptions& options);

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // ends a still-running child's group (SIGKILL) and reaps it

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_fd_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    void close_stdin();

    // Exit status once ended: the exit code, or minus the signal number.
    std::optional<int> poll();
    int wait();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running() { return pid_ > 0 && !poll(); }

    void signal_group(int sig);
    // SIGTERM to the group, wait up to `grace`, then SIGKILL; returns the status.
    int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void close_fds();
    pid_t pid_ = -1;
    std::optional<int> status_;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
};

// Runs argv to its end in cwd with stdout and stderr appended to stdout_path.
// Checks `stop` while it runs: when set, ends the program and throws
// StopRequested("Proses eksternal dihentikan oleh pengguna."). A non-zero exit
// throws Error("Program eksternal gagal dengan exit code {code}. Lihat progress.log.").
void run_process_interruptible(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& stdout_path, const std::atomic<bool>& stop,
                               const std::vector<std::pair<std::string, std::string>>& env_set = {});

struct CommandResult {
    bool started = false;     // false: could not start (error says why)
    bool timed_out = false;   // ended by the time limit
    int exit_code = -1;       // exit code, or minus the signal number
    std::string out, err;     // captured output (the last `keep` bytes of each)
    std::string error;        // why it could not start
};

// Runs argv to its end (or the time limit, after which its group is ended)
// with stdin empty and both outputs captured.
CommandResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::vector<std::pair<std::string, std::string>>& env_set = {},
                          size_t keep = 1 << 20);

// Full path of a program on PATH, or empty.
std::filesystem::path find_program(const std::string& name);

}  // namespace bx
