// The UI server role: serve the pages until SIGTERM or SIGINT.
#include "ui/ui.h"

#include "core/files.h"
#include "jobs/worker.h"
#include "ui/pages/shell.h"
#include "ui/showcase.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace bx::ui {

extern const std::string_view ASSET_3DMOL_JS;  // embedded at build time

namespace {
volatile std::sig_atomic_t stop_signal = 0;
extern "C" void bx_ui_on_stop_signal(int) { stop_signal = 1; }
}  // namespace

int run_ui_server(int port) {
    stop_signal = 0;
    ServerOptions options;
    options.port = port;
    options.access_key_file = bx::data_dir() / "access_key.txt";
    register_static_asset("3Dmol-min.js", std::string(ASSET_3DMOL_JS), "text/javascript; charset=utf-8");
    Server server(bx::pages::draw_app, options);
    register_showcase_components(server);

    struct sigaction action {};
    action.sa_handler = bx_ui_on_stop_signal;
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
    // Running jobs end as "stopped" and take their engine processes with them.
    bx::stop_all_jobs(std::chrono::seconds(4));  // inside the supervisor's 5 s grace
    return 0;
}

}  // namespace bx::ui
