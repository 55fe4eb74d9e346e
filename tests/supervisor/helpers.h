#pragma once
// Test helpers: temporary folders, free ports, local servers and running the
// program as a real process with its console captured.
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bxtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path FIXTURES = fs::path(BX_FIXTURES_DIR) / "supervisor";

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/bx_sup_XXXXXX";
        path = ::mkdtemp(tmpl);
        fs::permissions(path, fs::perms::all, fs::perm_options::add);  // reachable for the unprivileged user
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms, fs::perm_options::replace);
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Gone or a zombie.
inline bool alive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    return false;
}

// A local server process, ended with its group when the test ends.
struct Server {
    bx::Process proc;
    int port = 0;
    Server(std::vector<std::string> argv, int p, std::vector<std::pair<std::string, std::string>> env = {}) : port(p) {
        bx::SpawnOptions o;
        o.argv = std::move(argv);
        o.env_set = std::move(env);
        o.out = bx::SpawnOptions::Out::Null;
        o.err = bx::SpawnOptions::Err::Null;
        proc = bx::Process::spawn(o);
        for (int i = 0; i < 500 && !accepts(port) && proc.running(); ++i) std::this_thread::sleep_for(20ms);
    }
    ~Server() { proc.terminate(1s); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Runs argv as an unprivileged user: as "nobody" when the tests run as root,
// else as the current user.
inline std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The program (or any command) with its stdout and stderr captured.
struct Child {
    bx::Process proc;
    std::string output;

    Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
        const fs::path& cwd = {}) {
        bx::SpawnOptions o;
        o.argv = std::move(argv);
        o.env_set = std::move(env);
        o.cwd = cwd;
        o.out = bx::SpawnOptions::Out::Pipe;
        o.err = bx::SpawnOptions::Err::ToOut;
        proc = bx::Process::spawn(o);
    }
    // Reads what is there within `wait`; false at end of output.
    bool pump(std::chrono::milliseconds wait) {
        pollfd p{proc.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        ssize_t n = ::read(proc.stdout_fd(), buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Reads until `text` appears (guard: 60 s, never a timing assertion).
    bool wait_for_text(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !pump(100ms)) return output.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads to the end of output; stops early once the process has ended and
    // nothing more arrives (a stray grandchild may hold the pipe).
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{proc.stdout_fd(), POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r > 0) {
                char buf[4096];
                ssize_t n = ::read(proc.stdout_fd(), buf, sizeof buf);
                if (n <= 0) break;
                output.append(buf, static_cast<size_t>(n));
            } else if (proc.poll()) {
                break;
            }
        }
        return proc.wait();
    }
};

inline std::string program() { return BX_PROGRAM; }

}  // namespace bxtest
