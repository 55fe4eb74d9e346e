// Tunnel publishing: settings, status record, token lookup, the tunnel
// reader and the uploader. Sections follow cloud.h.
#include "cloud.h"

#include "core/errors.h"
#include "core/files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace bx::supervisor {
namespace {

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path expand_user(const std::string& p) {
    // Only a lone "~" or a leading "~/" is expanded, and "~user/x" is returned unchanged. With
    // HOME unset, "~/a" becomes the relative path "a".
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
        std::string home = env_text("HOME");
        return fs::path(home) / (p.size() > 2 ? p.substr(2) : "");
    }
    return p;
}

// A relative path resolves against the current working folder. "." and ".." parts are folded
// without touching the disk, so symlinks are not resolved.
fs::path absolute_clean(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

fs::path program_dir() {
    std::error_code ec;
    // On Linux this link names the running executable. If it cannot be read, the working folder is
    // used as the program folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

std::string local_iso_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r is the reentrant form, which matters because status() runs on several threads.
    localtime_r(&t, &tm);
    char buf[40];
    // %z writes the offset without a colon, for example "+0700".
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    return buf;
}

bool word_or_dot_or_dash(unsigned char c) {
    // Bytes of multi-byte characters count as word characters: conservative,
    // a host glued to a non-ASCII letter is not taken.
    return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c >= 0x80;
}

// isalnum can accept bytes above 0x7f under some locales; the range check keeps host labels ASCII
// only.
bool ascii_alnum(unsigned char c) { return (c < 0x80) && std::isalnum(c); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// write may take only part of the buffer, so the loop advances past what was written until
// everything is out. An interrupted call is retried.
void append_file(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("OSError");
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Invalid UTF-8 and control bytes other than tab become U+FFFD, so a tunnel
// printing binary data cannot garble the console.
std::string printable(std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            // ASCII control bytes other than tab, and DEL, become "?" here rather than U+FFFD.
            out += (c >= 0x20 && c != 0x7f) || c == '\t' ? static_cast<char>(c) : '?';
            ++i;
            continue;
        }
        // The lead byte sets the sequence length. Zero marks a byte that cannot start a sequence
        // here, such as a stray continuation byte.
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // A sequence cut off by the end of the input is rejected, and every following byte must
        // have the form 10xxxxxx.
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // Only the bad lead byte is replaced and skipped; the bytes after it are examined
            // again as fresh starts.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

std::string rstrip(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || (s[e - 1] >= '\t' && s[e - 1] <= '\r'))) --e;
    return std::string(s.substr(0, e));
}

}  // namespace

// ---- settings ----------------------------------------------------------

CloudSettings CloudSettings::from_env() {
    CloudSettings s;
    s.port = [] {
        // A BEXALUNE_PORT that is set but empty does not fall back to 8501; it fails the digit
        // check below.
        std::string text = std::getenv("BEXALUNE_PORT") ? env_text("BEXALUNE_PORT") : "8501";
        // Accepted like int() of the scripting original: blanks around, one "+".
        std::string t = trim(text);
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) throw Error("BEXALUNE_PORT harus berupa angka 1–65535.");
        // Leading zeros are dropped before stoi, so the length limit counts only significant
        // digits. " +08080 " becomes "8080" and then 8080, while "0" becomes empty and is rejected
        // as 0.
        t.erase(0, std::min(t.find_first_not_of('0'), t.size()));
        // Six or more significant digits map to 0, so stoi never sees a value large enough to
        // overflow int.
        int v = t.empty() || t.size() > 5 ? 0 : std::stoi(t);
        if (v < 1 || v > 65535) throw Error("BEXALUNE_PORT harus berupa angka 1–65535.");
        return v;
    }();
    std::string data = env_text("BEXALUNE_DATA_DIR");
    s.data_dir = absolute_clean(expand_user(data.empty() ? "~/.local/share/bexalune" : data));
    std::string out = env_text("ZV_CLOUD_OUTPUT_DIR");
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = s.data_dir;  // the working folder was removed under us
    // A relative ZV_CLOUD_OUTPUT_DIR is taken against the working folder, or against data_dir when
    // that folder is gone; an absolute one is used as given.
    s.output_dir = out.empty() ? cwd : (expand_user(out).is_absolute() ? expand_user(out) : cwd / expand_user(out));
    s.output_dir = s.output_dir.lexically_normal();
    s.script_dir = program_dir();
    std::string base = trim(env_text("BEXALUNE_CLOUD_ENDPOINT"));
    base = strip_slash(base.empty() ? std::string(DEFAULT_PUBLISH_BASE) : base);
    s.upload_endpoint = base + "/zvcloud/upload.php";
    s.public_file = base + "/zvcloud/cloud.txt";
    std::string repo = trim(env_text("BEXALUNE_CLOUDFLARED_REPO"));
    repo = strip_slash(repo.empty() ? std::string(DEFAULT_CLOUDFLARED_REPO) : repo);
    s.repository = repo + "/cloudflared";
    s.key_url = repo + "/cloudflare-main.gpg";
    return s;
}

// ---- console -----------------------------------------------------------

void say(std::string_view line) {
    // The function-local static mutex serializes whole lines across threads. The flush makes each
    // line visible at once even when stdout is a pipe.
    static std::mutex m;
    std::lock_guard lock(m);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---- shared state --------------------------------------------------------

void CloudState::status(const Json& values) {
    std::lock_guard lock(status_mutex_);
    // Keys in values overwrite earlier ones, and keys not named keep their previous value, so the
    // file accumulates every field ever set.
    for (const auto& [k, v] : values.items()) record_[k] = v;
    record_["updated_at"] = local_iso_time();
    try {
        // The write happens while the mutex is held, so concurrent calls cannot interleave or
        // leave an older record on disk after a newer one.
        cloud_atomic_text(settings.status_file(), dump_json(record_, 2) + "\n");
    } catch (const Error& e) {
        // Only the first failure is printed. status_warned_ is never reset, so later failures stay
        // silent even after successful writes in between.
        if (!status_warned_) say(std::string("[CLOUD] Status tidak dapat ditulis: ") + e.what());
        status_warned_ = true;
    }
}

Json CloudState::status_record() const {
    std::lock_guard lock(status_mutex_);
    // Returns a copy, so callers read it without holding the lock.
    return record_;
}

void CloudState::push_pending(const std::string& url) {
    {
        std::lock_guard lock(queue_mutex_);
        // The lock is released before notifying, so the woken waiter does not immediately block on
        // the mutex.
        queue_.push_back(url);
    }
    queue_cv_.notify_one();
}

std::optional<std::string> CloudState::pop_latest(std::chrono::milliseconds timeout) {
    // Waits in short slices so a stop (set by a signal handler, which cannot
    // notify) is seen promptly even during a 30-second retry delay.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(queue_mutex_);
    while (queue_.empty()) {
        auto now = std::chrono::steady_clock::now();
        // stop is checked on every wake-up because setting it sends no notification.
        if (now >= deadline || stop.load()) return std::nullopt;
        queue_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    // Only the newest address matters, so older queued ones are dropped: a queue of [a, b, c]
    // returns c and leaves the queue empty.
    std::string last = queue_.back();
    queue_.clear();
    return last;
}

// Checks stop at least every 20 ms. Returns false only after sleeping the full duration.
bool CloudState::wait_stop(std::chrono::milliseconds d) const {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!stop.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                   std::chrono::milliseconds(20)));
    }
    return true;
}

// ---- files and token -----------------------------------------------------

void cloud_atomic_text(const fs::path& path, std::string_view text) {
    std::error_code ec;
    // Errors here are ignored; a missing folder makes mkostemp fail below, and that failure is
    // reported.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The temporary file sits in the target's own folder, so the rename stays on one filesystem
    // and replaces the file in one step. For "/d/cloud.txt" the template is
    // "/d/.cloud.txt.XXXXXX", and mkostemp fills in the Xs.
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // fail always throws. remove is false only before the temporary file exists.
    auto fail = [&](int err, bool remove) {
        if (remove) ::unlink(tmpl.c_str());
        throw Error(path.string() + ": " + std::strerror(err));
    };
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
    if (fd < 0) fail(errno, false);
    try {
        append_file(fd, text);
    } catch (const Error&) {
        // errno is saved before close, which could overwrite it.
        int err = errno;
        ::close(fd);
        fail(err, true);
    }
    if (::close(fd) != 0) fail(errno, true);
    // Readers see either the old content or the new content, never a partly written file.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) fail(errno, true);
}

bool is_token(std::string_view t) {
    // Upper-case hex digits are rejected.
    return t.size() == 64 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}


namespace {
void add_unique(std::vector<fs::path>& v, const fs::path& p) {
    // Paths are normalized before comparing, so an output_dir and a script_dir that name the same
    // folder yield one entry.
    fs::path n = absolute_clean(p);
    if (std::find(v.begin(), v.end(), n) == v.end()) v.push_back(n);
}

std::optional<std::string> read_small(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    // Only the first 1 MiB of a larger file is read.
    data.resize(1 << 20);  // token files and upload scripts are small
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Reaching end of file sets failbit, not badbit, so a file shorter than the buffer still
    // counts as read.
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<size_t>(in.gcount()));
    // A UTF-8 byte order mark is dropped, so trim and the token checks see the first real
    // character.
    if (data.starts_with("\xef\xbb\xbf")) data.erase(0, 3);
    return data;
}
}  // namespace

std::vector<fs::path> token_locations(const CloudSettings& s) {
    std::vector<fs::path> dirs;
    // The order is the priority: token_source falls back to the first valid file when no
    // upload.php contains any of the tokens.
    for (const fs::path& d : {s.output_dir, s.script_dir, s.output_dir / "upload", s.script_dir / "upload", s.data_dir})
        add_unique(dirs, d);
    std::vector<fs::path> files;
    for (auto& d : dirs) files.push_back(d / "cloud_upload_token.txt");
    return files;
}

std::vector<fs::path> php_locations(const CloudSettings& s) {
    std::vector<fs::path> dirs;
    for (const fs::path& d :
         {s.output_dir, s.script_dir, s.output_dir / "upload", s.script_dir / "upload", s.data_dir / "hosting-setup"})
        add_unique(dirs, d);
    std::vector<fs::path> files;
    for (auto& d : dirs) {
        files.push_back(d / "upload.php");
        // Both spellings are tried in every folder.
        files.push_back(d / "upload(1).php");
    }
    return files;
}

std::optional<std::string> php_token(std::string_view php, bool hex_only) {
    // The regexes are compiled once, on first use.
    static const std::regex any(R"(const\s+ZV_UPLOAD_TOKEN\s*=\s*'([^']+)')");
    static const std::regex hex(R"(const\s+ZV_UPLOAD_TOKEN\s*=\s*'([0-9a-f]{64})')");
    std::match_results<std::string_view::const_iterator> m;
    // m[1] is the quoted value. With hex_only, a non-hex assignment is passed over and a later hex
    // one is returned.
    if (std::regex_search(php.begin(), php.end(), m, hex_only ? hex : any)) return m[1].str();
    return std::nullopt;
}

std::pair<std::string, std::string> token_source(const CloudSettings& s) {
    // Precedence is an explicit token file, then the token variable, then token files found on
    // disk.
    std::string file = trim(env_text("ZV_CLOUD_TOKEN_FILE"));
    if (!file.empty()) {
        std::error_code ec;
        // weakly_canonical resolves symlinks in the existing part of the path. If it fails, the
        // normalized absolute path is used, so the reported source is absolute either way.
        fs::path p = fs::weakly_canonical(absolute_clean(expand_user(file)), ec);
        if (ec) p = absolute_clean(expand_user(file));
        auto text = read_small(p);
        if (!text) throw Error("ZV_CLOUD_TOKEN_FILE tidak dapat dibaca: " + p.string());
        std::string token = trim(*text);
        // The file must hold exactly one valid 64-hex token after trimming.
        if (!is_token(token)) throw Error("ZV_CLOUD_TOKEN_FILE harus berisi token hex 64 karakter.");
        return {token, p.string()};
    }
    std::string env_token = trim(env_text("ZV_CLOUD_UPLOAD_TOKEN"));
    // The variable's value is returned as is, without the 64-hex check.
    if (!env_token.empty()) return {env_token, "ZV_CLOUD_UPLOAD_TOKEN"};

    std::vector<std::pair<std::string, std::string>> candidates;
    for (auto& p : token_locations(s)) {
        auto text = read_small(p);
        if (!text) continue;
        std::string token = trim(*text);
        if (is_token(token)) candidates.emplace_back(token, p.string());
    }
    // No valid token file means no token, and upload() then refuses to send anything.
    if (candidates.empty()) return {"", ""};
    std::vector<std::string> in_php;
    for (auto& p : php_locations(s))
        if (auto text = read_small(p))
            if (auto t = php_token(*text, true)) in_php.push_back(*t);
    // A candidate whose token also appears in one of the upload.php files wins, taken in location
    // order. Otherwise the first valid file is used.
    for (auto& c : candidates)
        if (std::find(in_php.begin(), in_php.end(), c.first) != in_php.end()) return c;
    return candidates.front();
}

std::optional<std::string> find_tunnel_host(std::string_view line) {
    const std::string suffix = "." + std::string(QUICK_TUNNEL_DOMAIN);
    // Matching works on a lower-cased copy, so the returned host is lower case whatever case the
    // line uses.
    std::string low(line);
    std::transform(low.begin(), low.end(), low.begin(), lower);
    size_t from = 0;
    while (true) {
        size_t dot = low.find(suffix, from);
        if (dot == std::string::npos) return std::nullopt;
        // The next search starts one past this dot, so later occurrences on the same line are
        // still tried after a rejection.
        from = dot + 1;
        size_t end = dot + suffix.size();
        // The domain must end here, so "x.trycloudflare.com.evil" and "...comx" are skipped, while
        // "/", ":" or a space may follow.
        if (end < low.size() && word_or_dot_or_dash(static_cast<unsigned char>(low[end]))) continue;
        size_t start = dot;
        while (start > 0 && (ascii_alnum(static_cast<unsigned char>(low[start - 1])) || low[start - 1] == '-')) --start;
        // The label must not be preceded by another label or a word character, so
        // "a.b.trycloudflare.com" and "x_y.trycloudflare.com" are skipped. A "/" or a space before
        // the label is fine.
        if (start > 0 && word_or_dot_or_dash(static_cast<unsigned char>(low[start - 1]))) continue;
        size_t len = dot - start;
        if (len < 1 || len > 63) continue;
        if (!ascii_alnum(static_cast<unsigned char>(low[start])) || !ascii_alnum(static_cast<unsigned char>(low[dot - 1])))
            continue;
        return low.substr(start, end - start);
    }
}

void save_url(CloudState& st, const std::string& url) {
    const CloudSettings& s = st.settings;
    fs::path local = s.data_dir / "cloud.txt";
    // The data_dir writes are not caught here. A failure propagates to read_tunnel, which marks
    // the reader failed and sets stop.
    cloud_atomic_text(local, url + "\n");
    cloud_atomic_text(s.data_dir / "cloudflare_url.txt", url + "\n");
    say("[CLOUD] File lokal: " + local.string());
    // The copy is skipped when both settings name the same folder.
    if (absolute_clean(s.output_dir) != absolute_clean(s.data_dir)) {
        fs::path copy = s.output_dir / "cloud.txt";
        try {
            cloud_atomic_text(copy, url + "\n");
            say("[CLOUD] Salinan lokal: " + copy.string());
        } catch (const Error&) {
            say("[CLOUD] Folder salinan tidak dapat ditulis: OSError");
        }
    }
    // Marks the upload as pending; upload_worker later sets it to verified or retrying.
    st.status({{"url", url}, {"tunnel", "url_detected"}, {"upload", "pending"}, {"local_file", local.string()}});
}

// ---- tunnel reader -----------------------------------------------------------

void read_tunnel(CloudState& st, int fd) {
    // A line longer than this is handled in pieces, so endless output without
    // line feeds cannot exhaust memory.
    constexpr size_t MAX_LINE = 64 * 1024;
    try {
        fs::path log_path = st.settings.data_dir / "cloudflared.log";
        // Append mode keeps the output of earlier runs. The file is created with mode 0644 if it
        // is missing.
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) throw Error("OSError");
        // This guard closes the log on every exit, including through the exceptions caught below.
        struct LogCloser {
            int fd;
            ~LogCloser() { ::close(fd); }
        } closer{log};

        std::string last, buf;
        auto handle = [&](std::string_view line) {
            // The raw piece, including its newline, goes to the log; only the console copy is
            // cleaned.
            append_file(log, line);
            say("[cloudflared] " + printable(rstrip(line)));
            if (auto host = find_tunnel_host(line)) {
                std::string url = "https://" + *host;
                // Lines repeating the current address are ignored; only a change is saved and
                // queued.
                if (url != last) {
                    // The save must come before the push, because upload() checks that
                    // data_dir/cloud.txt still holds the queued address.
                    save_url(st, url);
                    st.push_pending(url);
                    last = url;
                    say("[CLOUD] URL HTTPS: " + url);
                }
            }
        };
        char chunk[4096];
        bool eof = false;
        while (!eof && !st.stop.load()) {
            pollfd p{fd, POLLIN, 0};
            // The 200 ms timeout makes the loop recheck stop at least that often while the tunnel
            // is quiet.
            int r = ::poll(&p, 1, 200);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Error("OSError");
            if (r == 0) continue;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A read error other than EINTR is treated like the end of output.
            if (n <= 0) {
                eof = true;
            } else {
                buf.append(chunk, static_cast<size_t>(n));
            }
            size_t nl;
            // Each complete line is handled, and a run of MAX_LINE bytes without a newline is
            // handled as one piece. 70000 bytes without a line feed give one 65536-byte piece and
            // leave 4464 bytes in buf.
            while ((nl = buf.find('\n')) != std::string::npos || buf.size() >= MAX_LINE) {
                size_t cut = nl == std::string::npos ? MAX_LINE : nl + 1;
                handle(std::string_view(buf).substr(0, cut));
                buf.erase(0, cut);
            }
            // At end of output, the last unterminated text is handled too, and the loop then
            // exits.
            if (eof && !buf.empty()) handle(buf);
        }
    } catch (const std::exception& e) {
        // The status names the kind of failure only; paths stay out of it.
        bool file_error = dynamic_cast<const Error*>(&e) || dynamic_cast<const fs::filesystem_error*>(&e);
        // Error and filesystem errors are reported as "OSError", and anything else as
        // "RuntimeError".
        std::string kind = file_error ? "OSError" : "RuntimeError";
        st.status({{"tunnel", "reader_failed"}, {"error", kind}});
        say("[CLOUD] Gagal membaca URL: " + kind);
        // Setting stop also ends the uploader and any HTTP transfer that watches this flag.
        st.stop = true;
    }
}

// ---- uploader ------------------------------------------------------------------

namespace {
class UploadError : public Error {
public:
    using Error::Error;
};
}  // namespace

void upload(CloudState& st, const std::string& url) {
    const CloudSettings& s = st.settings;
    // The token is looked up again on every attempt, so a token file changed between retries is
    // picked up.
    auto [token, source] = token_source(s);
    if (token.empty()) throw UploadError("Token belum ada: jalankan --cloud-setup dan unggah upload.php hasilnya.");
    if (s.upload_endpoint.find(".invalid/") != std::string::npos)
        throw UploadError("Endpoint hosting belum diatur: set BEXALUNE_CLOUD_ENDPOINT ke alamat HTTPS hosting Anda.");
    // The token travels only over HTTPS; plain HTTP is allowed to this machine alone.
    bool secure = s.upload_endpoint.starts_with("https://") || s.upload_endpoint.starts_with("http://127.0.0.1:") ||
                  s.upload_endpoint.starts_with("http://localhost:");
    if (!secure) throw UploadError("Endpoint hosting harus memakai HTTPS: " + s.upload_endpoint);
    std::string local;
    try {
        // The file must still hold this address. If the tunnel reader has written a newer one
        // since, this attempt is stale.
        local = read_text_file(s.data_dir / "cloud.txt");
    } catch (const Error&) {
        throw UploadError("Isi cloud.txt telah berubah; tunggu URL terbaru.");
    }
    if (trim(local) != url) throw UploadError("Isi cloud.txt telah berubah; tunggu URL terbaru.");

    HttpRequest post;
    post.method = "POST";
    post.url = s.upload_endpoint;
    // The body is the file's text, including its trailing newline.
    post.body = local;
    post.headers = {"Content-Type: text/plain; charset=utf-8", "X-ZV-Upload-Token: " + token};
    post.max_body = 4096;
    post.abort = &st.stop;
    HttpAnswer answer = http_request(post);
    // A status of 400 or above raises Error, for example "HTTPError 404". Any other code other
    // than 200, such as a 3xx (redirects are not followed), counts as unconfirmed.
    if (answer.status >= 400) throw Error("HTTPError " + std::to_string(answer.status));
    if (answer.status != 200) throw UploadError("Server belum mengonfirmasi overwrite URL.");
    Json reply;
    try {
        reply = parse_json(answer.body);
    } catch (const std::exception&) {
        throw Error("JSONDecodeError");
    }
    // The reply must be a JSON object with ok set to true and url equal to the address sent.
    bool confirmed = reply.is_object() && reply.contains("ok") && reply["ok"] == true && reply.contains("url") &&
                     reply["url"] == url;
    if (!confirmed) throw UploadError("Server belum mengonfirmasi overwrite URL.");

    HttpRequest get;
    // The nanosecond time makes each check URL distinct, so caches between here and the host
    // cannot answer with an old copy.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    get.url = s.public_file + "?zv_check=" + std::to_string(ns);
    get.headers = {"Cache-Control: no-cache"};
    get.max_body = 1024;
    get.abort = &st.stop;
    HttpAnswer check = http_request(get);
    if (check.status >= 400) throw Error("HTTPError " + std::to_string(check.status));
    // trim lets the public file end with a newline.
    if (check.status != 200 || trim(check.body) != url)
        throw UploadError("POST diterima, tetapi isi cloud.txt publik belum cocok.");
}

void upload_worker(CloudState& st, UploaderOptions options) {
    // current holds the address being uploaded and is kept across failed attempts.
    std::optional<std::string> current;
    std::chrono::milliseconds delay{0};
    while (!st.stop.load()) {
        // While idle, the worker waits in 1-second slices. After a failure it waits retry_delay,
        // and a newer address arriving during that wait replaces current and is tried at once.
        auto got = st.pop_latest(current ? delay : std::chrono::milliseconds(1000));
        if (got) current = got;
        if (!current) continue;
        // Rechecked because pop_latest can return a queued address just as stop is set.
        if (st.stop.load()) return;
        try {
            upload(st, *current);
            st.status({{"upload", "verified"}, {"upload_error", nullptr}});
            say("[CLOUD UPLOAD] BERHASIL overwrite dan verifikasi " + st.settings.public_file);
            // After success, the worker idles until the next address arrives.
            current.reset();
            delay = std::chrono::milliseconds(0);
        } catch (const std::exception& e) {
            // Failures caused by stopping, such as an aborted transfer, are not recorded.
            if (st.stop.load()) return;
            std::string reason = e.what();
            st.status({{"upload", "retrying"}, {"upload_error", reason}});
            say("[CLOUD UPLOAD] " + reason + "; ulang otomatis dalam 30 detik.");
            delay = options.retry_delay;
        }
    }
}

// ---- access key ------------------------------------------------------------------

std::string random_hex(size_t bytes) {
    // getrandom can return fewer bytes than asked, so it is called again until the buffer is full.
    std::vector<unsigned char> raw(bytes);
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::getrandom(raw.data() + done, bytes - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::string("getrandom: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // Each byte gives two lower-case digits, high nibble first, so 0xa7 gives "a7". 32 bytes
        // therefore give 64 characters, which is_token accepts.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string ensure_access_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    fs::path p = data_dir / "access_key.txt";
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes the create fail when the file exists, so only one caller generates a key
        // and an existing key is never overwritten.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string key = random_hex(32);
            try {
                append_file(fd, key + "\n");
            } catch (const Error&) {
                ::close(fd);
                ::unlink(p.c_str());
                throw Error("access_key.txt tidak dapat ditulis: " + p.string());
            }
            ::close(fd);
            return key;
        }
        if (errno != EEXIST) throw Error("access_key.txt tidak dapat ditulis: " + p.string());
        // If the file exists but cannot be read (for example, it vanished after the create
        // failed), the loop tries once more, and that second try may create it.
        if (auto text = read_small(p)) {
            std::string key = trim(*text);
            if (!is_token(key)) throw Error("access_key.txt tidak valid; hapus file itu agar kunci baru dibuat: " + p.string());
            ::chmod(p.c_str(), 0600);
            return key;
        }
    }
    throw Error("access_key.txt tidak dapat dibaca: " + p.string());
}

}  // namespace bx::supervisor
