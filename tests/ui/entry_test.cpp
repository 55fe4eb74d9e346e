// The UI server role's entry point: serves until SIGTERM, exit status 0;
// a port already taken gives 1.
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Binding to port 0 makes the kernel choose a free loopback port. It is read back with
// getsockname, then released.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// run_ui_server runs on its own thread while the test polls /_stcore/health for up to 500 tries. A
// second call on the same port must return 1 at once. raise sends SIGTERM to the whole test
// process, so the server has to catch it and return 0 rather than letting the process die.
TEST(UiServerRole, ServesUntilSigtermThenReturnsZero) {
    // The data folder name includes the pid, so parallel test processes do not share it.
    const auto data = std::filesystem::temp_directory_path() / ("bx_ui_entry_" + std::to_string(::getpid()));
    ::setenv("BEXALUNE_DATA_DIR", data.c_str(), 1);
    const int port = free_port();
    auto result = std::async(std::launch::async, [port] { return bx::ui::run_ui_server(port); });
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(2, 0);
    std::string health;
    for (int i = 0; i < 500 && health.empty(); ++i) {
        if (auto r = client.Get("/_stcore/health")) health = r->body;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(health, "ok");

    // While it runs, the same port cannot be served twice.
    EXPECT_EQ(bx::ui::run_ui_server(port), 1);

    std::raise(SIGTERM);
    EXPECT_EQ(result.get(), 0);
    std::filesystem::remove_all(data);
}
