/*
 * Tests process launching. run_process_interruptible writes stdout and stderr into a log, runs in
 * the given folder, turns a nonzero exit into Error and a set stop flag into StopRequested;
 * Process::spawn is checked with pipes and environment edits. The stop test requires that a child
 * ignoring SIGTERM and its background grandchild are both gone afterwards.
 */
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

using namespace bx;
using bx::testing::TempDir;

namespace {
// Gone or a zombie: orphans may wait for a reaper that a container lacks.
bool alive(pid_t pid) {
    // Reads the State line from /proc; a missing file never enters the loop and returns false, and
    // 'Z' marks a zombie, which counts as dead.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    return false;
}

}  // namespace

TEST(Process, ExitCodeDecidesNotOutput) {
    TempDir t;
    std::atomic<bool> stop{false};
    fs::path log = t.path / "progress.log";
    // Output containing "ERROR" must not fail the run; only the exit code decides, and pwd proves
    // the working folder.
    run_process_interruptible({"sh", "-c", "echo ERROR: looks bad; echo err >&2; pwd"}, t.path, log, stop);
    std::string text = read_text_file(log);
    EXPECT_NE(text.find("ERROR: looks bad\n"), std::string::npos);
    EXPECT_NE(text.find("err\n"), std::string::npos);
    EXPECT_NE(text.find(t.path.string()), std::string::npos);  // ran in cwd

    try {
        run_process_interruptible({"sh", "-c", "exit 3"}, t.path, log, stop);
        FAIL();
    } catch (const StopRequested&) {
        FAIL() << "a failure is not a stop";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Program eksternal gagal dengan exit code 3. Lihat progress.log.");
    }
}

TEST(Process, MissingProgramIsAnError) {
    TempDir t;
    std::atomic<bool> stop{false};
    EXPECT_THROW(run_process_interruptible({"bx-no-such-program"}, t.path, t.path / "log", stop), Error);
}

TEST(Process, StopEndsAProgramThatIgnoresTerm) {
    TempDir t;
    std::atomic<bool> stop{false};
    fs::path pidfile = t.path / "pid";
    // Polls every 10 ms until the pid file is non-empty, meaning the grandchild has started, and
    // only then sets stop.
    std::thread stopper([&] {
        while (!fs::exists(pidfile) || fs::file_size(pidfile) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    // The child ignores SIGTERM and starts a grandchild: both must be gone afterwards.
    EXPECT_THROW(run_process_interruptible({"sh", "-c", "trap '' TERM; sleep 60 & echo $! > pid; wait; sleep 60"},
                                           t.path, t.path / "log", stop),
                 StopRequested);
    stopper.join();
    pid_t grandchild = std::stoi(read_text_file(pidfile));
    // Allows up to 50 times 20 ms, one second, for the grandchild to disappear.
    for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(grandchild)) << "grandchild survived the stop";
}

TEST(Process, PipesAndEnvironment) {
    SpawnOptions o;
    o.argv = {"sh", "-c", "read line; echo \"$line/$BX_TEST_VAR/${HOME:-unset}\""};
    o.in = SpawnOptions::In::Pipe;
    o.out = SpawnOptions::Out::Pipe;
    o.env_set = {{"BX_TEST_VAR", "v1"}};
    o.env_unset = {"HOME"};
    Process p = Process::spawn(o);
    ASSERT_EQ(::write(p.stdin_fd(), "hi\n", 3), 3);
    // Closing stdin gives the child's read its end of input; stdout is then drained to EOF before
    // wait.
    p.close_stdin();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p.stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(p.wait(), 0);
    // HOME was removed from the child's environment, so ${HOME:-unset} expands to its fallback.
    EXPECT_EQ(out, "hi/v1/unset\n");
}
