// The UI server role: serve the pages until SIGTERM or SIGINT.
#include "ui/ui.h"

#include "core/files.h"
#include "ui/showcase.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace bx::ui {

namespace {
volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int) { stop_signal = 1; }
}  // namespace

int run_ui_server(int port) {
    stop_signal = 0;
    ServerOptions options;
    options.port = port;
    options.access_key_file = bx::data_dir() / "access_key.txt";
    Server server(draw_showcase, options);
    register_showcase_components(server);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    while (!stop_signal) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    return 0;
}

}  // namespace bx::ui
