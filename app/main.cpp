// bexalune: one binary, several roles.
//   BEXALUNE_ROLE=ui-server  the UI server (started by the supervisor)
//   otherwise                the public command line: a maintenance command
//                            or the supervisor (see supervisor/supervisor.h)
// Maintenance commands are answered before anything heavy is touched.
#include "core/catalogs.h"
#include "core/errors.h"
#include "supervisor/supervisor.h"

#ifdef BX_HAVE_UI
#include "ui/ui.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        int port = bx::supervisor::server_port();
        const char* role = std::getenv("BEXALUNE_ROLE");
        if (role && std::string_view(role) == "ui-server") {
#ifdef BX_HAVE_UI
            bx::check_preset_count(bx::MOLECULES.size());
            return bx::ui::run_ui_server(port);
#else
            (void)port;
            std::fprintf(stderr, "Server UI tidak tersedia dalam build ini; bangun ulang dengan modul ui.\n");
            return 1;
#endif
        }
        if (bx::supervisor::is_maintenance(args)) return bx::supervisor::cloud_cli(args);
        bx::check_preset_count(bx::MOLECULES.size());
        return bx::supervisor::cloud_cli(args);
    } catch (const bx::Error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // A folder that vanished or cannot be read: say so instead of aborting.
        std::fflush(stdout);
        std::fprintf(stderr, "[CLOUD] Gagal: %s\n", e.what());
        return 1;
    }
}
