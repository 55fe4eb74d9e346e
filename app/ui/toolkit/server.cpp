// HTTP side of the toolkit: routes, the Host check and access key, sessions
// and their expiry, uploads, media and component files.
//
// Routes:
//   GET  /                         page shell (renderer + style)
//   GET  /_stcore/health           "ok" once pages can be served (no Host check)
//   GET  /_bx/static/<asset>       embedded renderer, style, component library
//   POST /_bx/run                  {"session", "event"?, "fragment"?} -> tree or fragment node
//   POST /_bx/upload               multipart: session, widget, file
//   GET  /_bx/media/<id>/<name>    downloads and images of a session
//   GET  /_bx/component/<name>/... files of a registered component folder
//   GET/POST /_bx/login            access key for non-loopback Hosts
#include "ui/toolkit/internal.h"

#include "core/errors.h"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace bx::ui {

namespace {

// Name of the cookie that handle_login sets after a correct key and that has_access_token reads
// back on later requests.
constexpr const char* ACCESS_COOKIE = "bx_access";
// Upper bound on a /_bx/run body, 16 MiB; larger bodies get a 413 before any JSON parsing is
// attempted.
constexpr size_t MAX_RUN_BODY = 16u * 1024u * 1024u;

// Uses the steady clock, so the value only makes sense as a difference between two calls; session
// idle times compared this way ignore wall-clock changes.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Walks the longer of the two lengths with no early exit, padding the shorter side with zero
// bytes. Example: "ab" vs "abc" starts diff at 1 for the size mismatch, still runs three
// iterations, and returns false.
bool constant_time_equal(std::string_view a, std::string_view b) {
    // Length leaks nothing useful: the key length is fixed by the supervisor.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Strips spaces, tabs, CR and LF from both ends, e.g. "  key\n" becomes "key". An all-whitespace
// string becomes empty: the first erase removes everything, and the npos branch then erases from 0
// on an empty string.
std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    auto end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Splits the Cookie header on ';', trims each part and returns the text after the first part that
// starts with "name=". Example: "a=1; bx_access=xyz" with name bx_access gives "xyz". An empty
// string means the header or cookie is absent.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = trim(header.substr(pos, end - pos));
        // rfind with position 0 is a prefix test, so a cookie such as "xbx_access=..." does not
        // match.
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

// Every JSON reply is marked no-store. The replace error handler substitutes invalid UTF-8 bytes
// instead of letting dump throw, for example on odd file names echoed in error messages.
void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Escapes the characters needed to place text inside an element body; login_page uses it for its
// error message.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Looks up the lowercased extension, so "LOGO.PNG" is served as image/png. Any extension not in
// the table falls back to application/octet-stream.
std::string mime_for(const std::filesystem::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Page shell served at "/": an empty #bx-app container plus the style and renderer from the static
// routes, which the pre-routing handler lets through without a Host check.
const char* SHELL_HTML = R"(<!doctype html>
<html lang="id" translate="no" class="notranslate"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><meta name="google" content="notranslate">
<title>Bexalune</title><link rel="stylesheet" href="/_bx/static/style.css"></head>
<body translate="no" class="notranslate"><div id="bx-app"></div><script src="/_bx/static/renderer.js"></script></body></html>
)";

// The form posts a field named "key" to /_bx/login, which is the parameter handle_login reads.
std::string login_page(const std::string& message) {
    std::string html = R"(<!doctype html><html lang="id"><head><meta charset="utf-8"><title>Bexalune — Masuk</title>
<link rel="stylesheet" href="/_bx/static/style.css"></head><body><main class="bx-login">
<h1>🔐 Bexalune</h1><p>Akses dari luar komputer ini memerlukan kunci akses. Kunci ada di berkas <code>access_key.txt</code> pada folder data aplikasi.</p>)";
    // The message is escaped before insertion, and an empty message adds no error paragraph.
    if (!message.empty()) html += "<p class=\"bx-login-error\">" + html_escape(message) + "</p>";
    html += R"(<form method="post" action="/_bx/login"><label>Kunci akses <input type="password" name="key" autocomplete="current-password" autofocus></label>
<button type="submit">Masuk</button></form></main></body></html>)";
    return html;
}

// One registered asset, kept immutable behind a shared_ptr so a request can keep serving it after
// the lock is released, even if the name is re-registered meanwhile.
struct StaticAsset {
    std::string content;
    std::string mime;
};
// Guards the map returned by static_assets, which is written by register_static_asset and read by
// the /_bx/static/<name> route.
std::mutex static_mutex;
// Function-local static, so the map is built on first use and does not depend on the
// initialisation order of other translation units.
std::map<std::string, std::shared_ptr<const StaticAsset>>& static_assets() {
    static std::map<std::string, std::shared_ptr<const StaticAsset>> assets;
    return assets;
}

}  // namespace

// Registering an existing name replaces the earlier content and MIME type.
void register_static_asset(const std::string& name, std::string content, std::string mime) {
    std::lock_guard lock(static_mutex);
    static_assets()[name] = std::make_shared<const StaticAsset>(StaticAsset{std::move(content), std::move(mime)});
}

// Shared state behind Server: the HTTP server, the listener and sweeper threads, the session
// table, component registrations and the access tokens issued by login.
struct Server::Impl {
    std::function<void(Page&)> page;
    ServerOptions options;
    httplib::Server http;
    std::thread thread;
    std::thread sweeper;
    std::mutex sweep_mutex;
    std::condition_variable sweep_cv;
    // Guarded by sweep_mutex; stop sets it and the sweeper loop checks it after every wait.
    bool stopping = false;
    // Port actually bound, set by start; loopback_host compares the Host header against it.
    int bound_port = 0;

    mutable std::mutex sessions_mutex;
    // Keyed by session id. Handlers take a shared_ptr copy, so a session removed by
    // expire_idle_sessions stays alive until any request still using it finishes.
    std::map<std::string, std::shared_ptr<Session>> sessions;
    // Component name to folder on disk; served by handle_component.
    std::map<std::string, std::filesystem::path> components;
    // Component name to a map of relative path to file content; consulted before the folder map.
    std::map<std::string, std::map<std::string, std::string>> memory_components;
    std::mutex tokens_mutex;
    std::set<std::string> access_tokens;  // cookies handed out after a correct key

    // Returns null for an unknown or expired id, and for an empty id unless a session was somehow
    // stored under it.
    std::shared_ptr<Session> find_session(const std::string& id) {
        std::lock_guard lock(sessions_mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
    // The id and timestamp are set before the session is inserted, so the sweeper never sees a
    // fresh entry with an unset last_seen_ms.
    std::shared_ptr<Session> new_session() {
        auto s = std::make_shared<Session>();
        s->id = random_id();
        s->last_seen_ms = now_ms();
        std::lock_guard lock(sessions_mutex);
        sessions[s->id] = s;
        return s;
    }

    bool loopback_host(const std::string& host) const {
        const std::string port = std::to_string(bound_port);
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    }

    // Reads the file on every call, so editing the key file takes effect at the next login. An
    // unset or unreadable file yields an empty key, which handle_login treats as outside access
    // being disabled.
    std::string read_access_key() const {
        if (options.access_key_file.empty()) return {};
        std::ifstream in(options.access_key_file, std::ios::binary);
        if (!in) return {};
        std::stringstream ss;
        ss << in.rdbuf();
        return trim(ss.str());
    }

    // Compares the cookie against every issued token, with no early exit, using
    // constant_time_equal.
    bool has_access_token(const httplib::Request& req) {
        const std::string token = cookie_value(req, ACCESS_COOKIE);
        if (token.empty()) return false;
        std::lock_guard lock(tokens_mutex);
        bool found = false;
        for (const auto& t : access_tokens) found |= constant_time_equal(t, token);
        return found;
    }

    void routes();
    void handle_run(const httplib::Request& req, httplib::Response& res);
    void handle_upload(const httplib::Request& req, httplib::Response& res);
    void handle_media(const httplib::Request& req, httplib::Response& res);
    void handle_component(const httplib::Request& req, httplib::Response& res);
    void handle_login(const httplib::Request& req, httplib::Response& res);
};

// Registers the Host/access gate and every route. start calls it before binding.
void Server::Impl::routes() {
    // Every request but health and login needs a loopback Host or a login.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Health, login and static assets skip the gate, so the login page can load style.css
        // before any key is given.
        if (req.path == "/_stcore/health" || req.path == "/_bx/login" || req.path.rfind("/_bx/static/", 0) == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        // Unhandled lets routing continue to the matching route; Handled ends the request with the
        // response built here.
        if (loopback_host(req.get_header_value("Host")) || has_access_token(req))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        // A browser opening "/" from outside gets the login form, still with status 403, instead
        // of the plain-text refusal.
        if (req.method == "GET" && req.path == "/") {
            res.set_content(login_page(""), "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_content("Akses ditolak: alamat ini memerlukan kunci akses. Buka /_bx/login untuk masuk.",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });

    // Reached from any Host, since the pre-routing handler exempts it.
    http.Get("/_stcore/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content("ok", "text/plain; charset=utf-8");
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Options", "SAMEORIGIN");
        res.set_content(SHELL_HTML, "text/html; charset=utf-8");
    });
    http.Get("/_bx/static/renderer.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(ASSET_RENDERER_JS), "text/javascript; charset=utf-8");
    });
    http.Get("/_bx/static/style.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(ASSET_STYLE_CSS), "text/css; charset=utf-8");
    });
    http.Get("/_bx/static/component-lib.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(ASSET_COMPONENT_LIB_JS), "text/javascript; charset=utf-8");
    });
    // Serves only names added through register_static_asset; an unknown name gets 404. Found
    // assets may be cached for an hour.
    http.Get(R"(/_bx/static/([A-Za-z0-9_.-]+))", [](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const StaticAsset> asset;
        {
            std::lock_guard lock(static_mutex);
            auto it = static_assets().find(req.matches[1]);
            if (it != static_assets().end()) asset = it->second;
        }
        if (!asset) {
            res.status = 404;
            res.set_content("Berkas tidak ditemukan.", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content(asset->content, asset->mime);
    });
    http.Post("/_bx/run", [this](const httplib::Request& req, httplib::Response& res) { handle_run(req, res); });
    http.Post("/_bx/upload", [this](const httplib::Request& req, httplib::Response& res) { handle_upload(req, res); });
    // Only the hex id in the first capture is used for lookup; the trailing name segment lets the
    // URL end in a readable file name.
    http.Get(R"(/_bx/media/([0-9a-f]+)/([^/]*))",
             [this](const httplib::Request& req, httplib::Response& res) { handle_media(req, res); });
    http.Get(R"(/_bx/component/([A-Za-z0-9_.-]+)/(.*))",
             [this](const httplib::Request& req, httplib::Response& res) { handle_component(req, res); });
    http.Get("/_bx/login", [this](const httplib::Request& req, httplib::Response& res) { handle_login(req, res); });
    http.Post("/_bx/login", [this](const httplib::Request& req, httplib::Response& res) { handle_login(req, res); });
}

// Parses the body, resolves or creates the session, and passes the event and fragment to
// Runner::handle under the session's own mutex.
void Server::Impl::handle_run(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > MAX_RUN_BODY) return send_json(res, 413, {{"error", "Permintaan terlalu besar."}});
    Json body;
    try {
        body = Json::parse(req.body);
    } catch (const std::exception&) {
        return send_json(res, 400, {{"error", "Isi permintaan bukan JSON yang valid."}});
    }
    if (!body.is_object()) return send_json(res, 400, {{"error", "Isi permintaan harus objek JSON."}});
    // A missing or non-string "session" becomes empty, which means a brand-new session.
    std::string sid = body.contains("session") && body["session"].is_string() ? body["session"].get<std::string>() : "";
    std::shared_ptr<Session> session = sid.empty() ? nullptr : find_session(sid);
    // Expired means the client sent an id that is no longer in the table, for example after
    // expire_idle_sessions removed it.
    bool expired = !sid.empty() && !session;
    Json event = body.contains("event") ? body["event"] : Json(nullptr);
    std::string fragment =
        body.contains("fragment") && body["fragment"].is_string() ? body["fragment"].get<std::string>() : "";
    // Example: {"session":"abc","event":{...}} after "abc" was swept gets a new session, runs with
    // no event and no fragment, and the reply carries session_expired true.
    if (!session) {
        // A new or expired session starts fresh: the old event belongs to a
        // page this session never drew.
        session = new_session();
        event = nullptr;
        fragment.clear();
    }
    RunResult result;
    {
        // Serialises runs of the same session, so two concurrent requests cannot interleave inside
        // Runner::handle on one Session.
        std::lock_guard lock(session->mutex);
        result = Runner::handle(*session, page, options, event, fragment);
    }
    if (expired) result.body["session_expired"] = true;
    send_json(res, result.status, result.body);
}

// Needs multipart parts "session", "widget" and one or more "file" parts. Files are stored on the
// session only after every part has passed the checks, so one bad file rejects the whole upload.
void Server::Impl::handle_upload(const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) return send_json(res, 400, {{"error", "Upload harus berupa multipart/form-data."}});
    auto session = find_session(req.has_file("session") ? req.get_file_value("session").content : "");
    // 410 tells the page its session is gone, unlike the 400 replies, which mean a bad request
    // against a live session.
    if (!session) return send_json(res, 410, {{"error", "Sesi berakhir; muat ulang halaman."}});
    const std::string widget = req.has_file("widget") ? req.get_file_value("widget").content : "";
    // Held to the end of the handler, covering the widget lookup and the writes to uploads and
    // upload_owner.
    std::lock_guard lock(session->mutex);
    session->last_seen_ms = now_ms();
    auto it = session->widgets.find(widget);
    if (it == session->widgets.end() || it->second.kind != "file_uploader")
        return send_json(res, 400, {{"error", "Widget upload tidak dikenal: '" + widget + "'."}});
    if (it->second.disabled) return send_json(res, 400, {{"error", "Widget '" + widget + "' sedang nonaktif."}});
    const Json& spec = it->second.spec;
    auto files = req.files;
    Json out = Json::array();
    std::vector<UploadedFile> accepted;
    for (const auto& [field, part] : files) {
        if (field != "file") continue;
        // Per-file limit. The reply states it in whole MiB, so 10485760 bytes reads "10 MB".
        if (part.content.size() > options.max_upload_bytes) {
            return send_json(res, 413, {{"error", "Berkas '" + part.filename + "' melebihi batas " +
                                                      std::to_string(options.max_upload_bytes / (1024 * 1024)) +
                                                      " MB per berkas."}});
        }
        // The extension is compared without its dot and in lowercase, so "Report.PDF" is checked
        // as "pdf" against the widget's "types" list. A name with no extension gives "" and only
        // passes when the list is empty.
        std::string ext = std::filesystem::path(part.filename).extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const Json& types = spec["types"];
        if (!types.empty() && std::find(types.begin(), types.end(), Json(ext)) == types.end()) {
            std::string allowed;
            for (const auto& t : types) allowed += (allowed.empty() ? "" : ", ") + t.get<std::string>();
            return send_json(res, 400, {{"error", "Jenis berkas '" + part.filename + "' tidak diterima; yang diterima: " +
                                                      allowed + "."}});
        }
        UploadedFile f;
        f.file_id = random_id();
        // Keeps only the last path component of the client-supplied name, dropping any directory
        // part.
        f.name = std::filesystem::path(part.filename).filename().string();
        f.type = part.content_type;
        f.data = std::make_shared<const std::string>(part.content);
        accepted.push_back(std::move(f));
    }
    if (accepted.empty()) return send_json(res, 400, {{"error", "Tidak ada berkas dalam upload."}});
    // The single-file rule is checked after all parts are read, so two valid files for a
    // non-multiple widget still get a 400 and nothing is stored.
    if (!spec.value("multiple", false) && accepted.size() > 1)
        return send_json(res, 400, {{"error", "Widget ini hanya menerima satu berkas."}});
    for (auto& f : accepted) {
        out.push_back({{"file_id", f.file_id}, {"name", f.name}, {"size", f.size()}});
        // Records which widget each file id came from.
        session->upload_owner[f.file_id] = widget;
        session->uploads[f.file_id] = std::move(f);
    }
    send_json(res, 200, {{"files", out}});
}

// Looks the id up in every session's media under sessions_mutex, then under that session's
// media_mutex, always taking the locks in this order. A miss, including media whose session has
// expired, gives 404.
void Server::Impl::handle_media(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    std::shared_ptr<Media> media;
    {
        std::lock_guard lock(sessions_mutex);
        for (const auto& [_, s] : sessions) {
            std::lock_guard slock(s->media_mutex);
            auto it = s->media.find(id);
            if (it != s->media.end()) {
                media = it->second;
                break;
            }
        }
    }
    if (!media) {
        res.status = 404;
        res.set_content("Berkas tidak ditemukan atau sesi sudah berakhir.", "text/plain; charset=utf-8");
        return;
    }
    // The data pointer is copied so the bytes stay valid while the response is sent, even if the
    // session drops the media.
    auto data = media->data;
    res.set_header("Cache-Control", "private, max-age=3600");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Downloads get an ASCII filename, where control bytes, non-ASCII bytes, quotes and
    // backslashes become '_', plus a percent-encoded UTF-8 filename*. Example: "laporan é.csv"
    // gives "laporan __.csv", because é is two UTF-8 bytes.
    if (media->attachment) {
        std::string ascii;
        for (unsigned char c : media->file_name)
            ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
        const std::string encoded = percent_encode(media->file_name);
        res.set_header("Content-Disposition",
                       "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded);
    }
    res.set_content(*data, media->mime);
}

// In-memory components win over a folder registered under the same name. An empty sub-path means
// index.html in both cases.
void Server::Impl::handle_component(const httplib::Request& req, httplib::Response& res) {
    auto mem = memory_components.find(req.matches[1]);
    if (mem != memory_components.end()) {
        std::string rel = req.matches[2];
        auto file = mem->second.find(rel.empty() ? "index.html" : rel);
        if (file == mem->second.end()) {
            res.status = 404;
            res.set_content("Berkas komponen tidak ditemukan.", "text/plain; charset=utf-8");
            return;
        }
        // The MIME type comes from the stored relative path's extension.
        res.set_content(file->second, mime_for(file->first));
        return;
    }
    auto it = components.find(req.matches[1]);
    if (it == components.end()) {
        res.status = 404;
        res.set_content("Komponen tidak dikenal.", "text/plain; charset=utf-8");
        return;
    }
    std::string rel = req.matches[2];
    if (rel.empty()) rel = "index.html";
    std::error_code ec;
    // Both paths are canonicalised and the root must be a whole-component prefix of the file. A
    // sub-path such as "../x" resolves outside the root, so r stops before root.end() and the
    // request gets 404.
    const auto root = std::filesystem::weakly_canonical(it->second, ec);
    const auto file = std::filesystem::weakly_canonical(root / rel, ec);
    auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // Directories and missing files also fall through to 404.
    if (ec || r != root.end() || !std::filesystem::is_regular_file(file)) {
        res.status = 404;
        res.set_content("Berkas komponen tidak ditemukan.", "text/plain; charset=utf-8");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    res.set_content(ss.str(), mime_for(file));
}

// GET only shows the form. POST compares the trimmed "key" parameter to the key file and, on a
// match, issues a token cookie.
void Server::Impl::handle_login(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.method == "GET") {
        res.set_content(login_page(""), "text/html; charset=utf-8");
        return;
    }
    const std::string key = read_access_key();
    const std::string given = req.has_param("key") ? trim(req.get_param_value("key")) : "";
    // An empty key file refuses every login, and an empty submission is refused before any
    // comparison.
    if (key.empty() || given.empty() || !constant_time_equal(key, given)) {
        res.status = 403;
        res.set_content(login_page(key.empty() ? "Akses dari luar belum diaktifkan di server ini."
                                               : "Kunci akses salah."),
                        "text/html; charset=utf-8");
        return;
    }
    // The cookie carries a fresh token, never the key itself.
    const std::string token = random_id();
    {
        std::lock_guard lock(tokens_mutex);
        access_tokens.insert(token);
    }
    // 303 makes the browser follow with a GET to "/", which now passes the gate through the new
    // cookie.
    res.status = 303;
    // HttpOnly keeps the token from page scripts, SameSite=Strict keeps it off cross-site
    // requests, and Path=/ covers every route.
    res.set_header("Set-Cookie", std::string(ACCESS_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
}

Server::Server(std::function<void(Page&)> page, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->page = std::move(page);
    impl_->options = std::move(opts);
}

// Stopping here joins both threads before Impl is destroyed, because they hold references to it.
Server::~Server() { stop(); }

// A later call with the same name replaces the folder.
void Server::register_component(const std::string& name, const std::filesystem::path& folder) {
    impl_->components[name] = folder;
}

// The map goes from relative path (e.g. "index.html") to file content.
void Server::register_component(const std::string& name, std::map<std::string, std::string> files) {
    impl_->memory_components[name] = std::move(files);
}

// Installs routes and server settings, binds, then starts the listener and sweeper threads. It
// returns true only once the listener reports it is running. On a bind failure it fills error, if
// given, and returns false.
bool Server::start(std::string* error) {
    Impl& d = *impl_;
    d.routes();
    // Never share the port with another server (the library's default
    // allows SO_REUSEPORT); SO_REUSEADDR only lets a restart reuse it at once.
    d.http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Leaves 1 MiB above the per-file limit for the other multipart fields and boundaries.
    d.http.set_payload_max_length(d.options.max_upload_bytes + 1024 * 1024);
    d.http.set_read_timeout(30, 0);
    d.http.set_write_timeout(30, 0);
    // Any exception thrown in a handler becomes a JSON 500 carrying the exception message when it
    // is a std::exception.
    d.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "Kesalahan server.";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = std::string("Kesalahan server: ") + e.what();
        } catch (...) {
        }
        send_json(res, 500, {{"error", what}});
    });
    int port = d.options.port;
    // Port 0 asks the system for a free port, and bind_to_any_port returns it. A failed bind on
    // either path ends with port <= 0.
    if (port == 0) {
        port = d.http.bind_to_any_port(d.options.host);
    } else if (!d.http.bind_to_port(d.options.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        // Reports the requested port, so a failed bind with port 0 reads "Port 0".
        if (error) *error = "Port " + std::to_string(d.options.port) + " pada " + d.options.host + " tidak dapat dipakai.";
        return false;
    }
    // Set before the listener starts, so loopback_host never compares against 0 once requests
    // arrive.
    d.bound_port = port;
    d.thread = std::thread([&d] { d.http.listen_after_bind(); });
    // Wakes every 15 seconds, or early on notify. It releases sweep_mutex while expiring sessions,
    // so stop can set stopping without waiting for a sweep to finish.
    d.sweeper = std::thread([this, &d] {
        std::unique_lock lock(d.sweep_mutex);
        while (!d.stopping) {
            d.sweep_cv.wait_for(lock, std::chrono::seconds(15));
            if (d.stopping) break;
            lock.unlock();
            expire_idle_sessions();
            lock.lock();
        }
    });
    while (!d.http.is_running() && d.thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

int Server::port() const { return impl_->bound_port; }

// Safe to call repeatedly: after the first call neither thread is joinable, so the destructor's
// call only repeats http.stop.
void Server::stop() {
    Impl& d = *impl_;
    {
        // Setting the flag under the mutex before notifying means the sweeper either sees it
        // before waiting or is woken by the notify, and cannot miss it.
        std::lock_guard lock(d.sweep_mutex);
        d.stopping = true;
    }
    d.sweep_cv.notify_all();
    // Ends listen_after_bind, so the listener thread can be joined.
    d.http.stop();
    if (d.thread.joinable()) d.thread.join();
    if (d.sweeper.joinable()) d.sweeper.join();
}

size_t Server::session_count() const {
    std::lock_guard lock(impl_->sessions_mutex);
    return impl_->sessions.size();
}

// Removes every session whose last_seen_ms is older than the idle timeout. Example: now 5,000,000
// ms and a 30-minute timeout give limit 3,200,000, so a session last seen at 3,100,000 is dropped.
void Server::expire_idle_sessions() {
    const int64_t limit = now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         impl_->options.session_idle_timeout).count();
    // Declared before the lock_guard, so it is destroyed after the lock is released and the
    // sessions' destructors run without sessions_mutex held.
    std::vector<std::shared_ptr<Session>> dropped;  // freed outside the lock
    std::lock_guard lock(impl_->sessions_mutex);
    for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
        if (it->second->last_seen_ms.load() < limit) {
            dropped.push_back(it->second);
            it = impl_->sessions.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace bx::ui
