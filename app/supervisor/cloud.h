#pragma once
// Tunnel publishing and the tunnel tool: private to app/supervisor (and its
// tests). Sections: settings, console, shared state, files and token,
// tunnel reader and uploader, HTTP, maintenance commands, access key.
//
// Threads: the supervisor's main thread, the tunnel reader and the uploader
// share one CloudState: its stop flag (atomic), its pending queue (mutex +
// condition variable) and the status record (one mutex around the merge and
// the write of cloud_status.json, so the file always holds one record).
#include "core/json.h"
#include "core/text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx::supervisor {

namespace fs = std::filesystem;

// ---- settings ----------------------------------------------------------

inline constexpr int DEFAULT_SERVER_PORT = 8501;
// Public domain of quick tunnels (two labels).
inline constexpr std::string_view QUICK_TUNNEL_DOMAIN = "trycloudflare.com";
// Base address of the user's own hosting, set with BEXALUNE_CLOUD_ENDPOINT.
// The default never resolves, so no token leaves the machine until the user
// names a hosting of their own.
inline constexpr std::string_view DEFAULT_PUBLISH_BASE = "https://hosting.invalid";
// Cloudflare's package repository; BEXALUNE_CLOUDFLARED_REPO replaces it.
inline constexpr std::string_view DEFAULT_CLOUDFLARED_REPO = "https://pkg.cloudflare.com";

struct CloudSettings {
    int port = DEFAULT_SERVER_PORT;
    fs::path data_dir;     // BEXALUNE_DATA_DIR or ~/.local/share/bexalune, absolute
    fs::path output_dir;   // ZV_CLOUD_OUTPUT_DIR or the working folder, absolute
    fs::path script_dir;   // folder of the running program
    std::string upload_endpoint;  // <base>/zvcloud/upload.php
    std::string public_file;      // <base>/zvcloud/cloud.txt
    std::string repository;       // <repo>/cloudflared
    std::string key_url;          // <repo>/cloudflare-main.gpg

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    fs::path status_file() const { return data_dir / "cloud_status.json"; }
    // Reads the environment; throws Error on a bad BEXALUNE_PORT.
    static CloudSettings from_env();
};

// ---- console -----------------------------------------------------------

// One whole line to stdout, flushed; lines of different threads never mix.
void say(std::string_view line);

// ---- shared state --------------------------------------------------------

class CloudState {
public:
    explicit CloudState(CloudSettings s) : settings(std::move(s)) {}

    const CloudSettings settings;
    std::atomic<bool> stop{false};

    // Merges `values` into the record, stamps updated_at and rewrites
    // cloud_status.json. A file that cannot be written is reported once on
    // the console and otherwise ignored: the status is information only.
    void status(const Json& values);
    Json status_record() const;

    void push_pending(const std::string& url);
    // Waits up to `timeout` for an address; then takes every further queued
    // one without waiting and returns the last. Gives up early once stop is set.
    std::optional<std::string> pop_latest(std::chrono::milliseconds timeout);

    // Sleeps up to `d`, returning early (true) once `stop` is set.
    bool wait_stop(std::chrono::milliseconds d) const;

private:
    mutable std::mutex status_mutex_;
    Json record_ = Json::object();
    bool status_warned_ = false;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::string> queue_;
};

// ---- files and token -----------------------------------------------------

// Writes UTF-8 text through an owner-only temporary file in the same folder
// renamed over `path`; creates the folder. Throws Error.
void cloud_atomic_text(const fs::path& path, std::string_view text);

bool is_token(std::string_view text);  // exactly 64 of [0-9a-f]

std::vector<fs::path> token_locations(const CloudSettings& s);
std::vector<fs::path> php_locations(const CloudSettings& s);
// (token, source); ("", "") when none. Throws Error for a bad ZV_CLOUD_TOKEN_FILE.
std::pair<std::string, std::string> token_source(const CloudSettings& s);
// First `const ZV_UPLOAD_TOKEN = '...'` of a PHP text; hex_only limits it to 64 hex.
std::optional<std::string> php_token(std::string_view php, bool hex_only);

// The host ("<label>.<quick tunnel domain>", lower case) in a tunnel line.
std::optional<std::string> find_tunnel_host(std::string_view line);

void save_url(CloudState& st, const std::string& url);

// ---- tunnel reader and uploader -------------------------------------------

// Reads the tunnel's merged output from `fd` until it ends or stop is set.
void read_tunnel(CloudState& st, int fd);

// One upload and its verification; throws UploadError (its message is the
// reason) or another Error whose message is the reason.
void upload(CloudState& st, const std::string& url);

struct UploaderOptions {
    std::chrono::milliseconds retry_delay = std::chrono::seconds(30);
};
void upload_worker(CloudState& st, UploaderOptions options = {});

// ---- HTTP (libcurl) --------------------------------------------------------

struct HttpAnswer {
    long status = 0;
    std::string body;     // at most the requested number of bytes
    std::string headers;  // raw header lines of the answer
};
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    size_t max_body = 4096;
    bool no_proxy = false;
    const std::atomic<bool>* abort = nullptr;  // ends the transfer when set
};
// Never follows redirects. Throws Error with the kind as message
// ("ConnectionError", "Timeout") on transport failures.
HttpAnswer http_request(const HttpRequest& request);

// ---- maintenance commands ---------------------------------------------------

bool cloud_install(const CloudSettings& s);
int cloud_setup(const CloudSettings& s);
int cloud_check(const CloudSettings& s);
std::string upload_php(const std::string& token);

// ---- access key --------------------------------------------------------------

// data_dir/access_key.txt: created once (64 hex, 0600); returns the key.
// Throws Error when the file exists but does not hold a key.
std::string ensure_access_key(const fs::path& data_dir);

std::string random_hex(size_t bytes);  // from the system's secure source

}  // namespace bx::supervisor
