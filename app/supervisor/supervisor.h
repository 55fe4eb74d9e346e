#pragma once
// The program's public command line and the supervisor role.
//
//   (none) | --cloud     supervisor with the public tunnel
//   --no-cloud           supervisor without tunnel
//   --cloud-install      install cloudflared through apt
//   --cloud-setup        create the upload token and hosting-setup/upload.php
//   --cloud-check        check the token against local copies of upload.php
//   --help | -h          usage, exit 0
//   anything else        "[CLOUD] Opsi tidak dikenal. Gunakan --help.", exit 2
//
// Environment: BEXALUNE_PORT, BEXALUNE_DATA_DIR, ZV_CLOUD_OUTPUT_DIR,
// ZV_CLOUD_TOKEN_FILE, ZV_CLOUD_UPLOAD_TOKEN; BEXALUNE_CLOUD_ENDPOINT (base
// address of the user's hosting, which serves /zvcloud/upload.php and
// /zvcloud/cloud.txt); BEXALUNE_CLOUDFLARED_REPO (package repository base).
// For tests only: BEXALUNE_UI_SERVER_CMD names an executable started in place
// of the UI server role (it gets BEXALUNE_PORT).
#include <string>
#include <vector>

namespace bx::supervisor {

// BEXALUNE_PORT (default 8501). Throws Error("BEXALUNE_PORT harus berupa angka
// 1–65535.") for anything but an integer in 1..65535.
int server_port();

// True for the argument lists answered without starting any server: they
// must work before anything heavy is loaded.
bool is_maintenance(const std::vector<std::string>& args);

// Dispatches the command line above; returns the process exit status.
int cloud_cli(const std::vector<std::string>& args);

}  // namespace bx::supervisor
