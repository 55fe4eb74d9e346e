#pragma once
// The UI server role of the program.

namespace bx::ui {

// Serves the application's pages on 127.0.0.1:port until SIGTERM or SIGINT;
// returns the exit status (0 after a signal, 1 when the port cannot be bound).
int run_ui_server(int port);

}  // namespace bx::ui
