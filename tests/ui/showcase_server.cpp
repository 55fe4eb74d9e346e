// Serves the showcase page for the browser tests: showcase_server <port>.
// Port 0 picks a free port; the chosen one is printed as "port <n>".
#include "ui/showcase.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    bx::ui::ServerOptions options;
    options.port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (const char* key = std::getenv("BX_TEST_ACCESS_KEY_FILE")) options.access_key_file = key;
    if (const char* limit = std::getenv("BX_TEST_MAX_UPLOAD")) options.max_upload_bytes = std::stoul(limit);
    bx::ui::Server server(bx::ui::draw_showcase, options);
    bx::ui::register_showcase_components(server);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
