// Maintenance commands: --cloud-install, --cloud-setup, --cloud-check, and
// the upload script the setup writes for the user's hosting.
#include "cloud.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace bx::supervisor {
namespace {

// Marker in the PHP template that upload_php swaps for the real token. Until it is swapped, the
// PHP answers 503, because it refuses a token that still starts with the same prefix or is shorter
// than 32 characters.
constexpr std::string_view TOKEN_PLACEHOLDER = "GANTI_DENGAN_TOKEN_ACAK_64_KARAKTER";

// Checks run in this order; each failure answers at once. The body is read
// one byte past the limit so an over-long body is seen without reading it all.
constexpr std::string_view UPLOAD_PHP_TEMPLATE = R"PHP(<?php
// Bexalune cloud URL upload endpoint. Needs PHP 7.4 or newer.
// ZV_UPLOAD_TOKEN must equal the local cloud_upload_token.txt exactly.
declare(strict_types=1);

const ZV_UPLOAD_TOKEN = 'GANTI_DENGAN_TOKEN_ACAK_64_KARAKTER';

header('Content-Type: application/json; charset=utf-8');
header('Cache-Control: no-store');

function zv_reply(int $status, array $data): void
{
    http_response_code($status);
    echo json_encode($data, JSON_UNESCAPED_SLASHES);
    exit;
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    zv_reply(405, ['ok' => false, 'error' => 'POST required']);
}
if (strncmp(ZV_UPLOAD_TOKEN, 'GANTI_', 6) === 0 || strlen(ZV_UPLOAD_TOKEN) < 32) {
    zv_reply(503, ['ok' => false, 'error' => 'Configure upload token first']);
}
$given = $_SERVER['HTTP_X_ZV_UPLOAD_TOKEN'] ?? '';
if (!is_string($given) || !hash_equals(ZV_UPLOAD_TOKEN, $given)) {
    zv_reply(403, ['ok' => false, 'error' => 'Invalid token']);
}
$input = @fopen('php://input', 'rb');
$body = $input === false ? false : stream_get_contents($input, 513);
if ($body === false || strlen($body) > 512) {
    zv_reply(400, ['ok' => false, 'error' => 'Invalid body']);
}
$url = trim($body);
if (preg_match('/\Ahttps:\/\/[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.@DOMAIN@\z/', $url) !== 1) {
    zv_reply(400, ['ok' => false, 'error' => 'Invalid HTTPS Quick Tunnel URL']);
}
$dir = __DIR__;
$tmp = @tempnam($dir, '.cloud-');
if ($tmp === false || dirname($tmp) !== $dir) {
    if ($tmp !== false) {
        @unlink($tmp);
    }
    zv_reply(500, ['ok' => false, 'error' => 'Directory is not writable']);
}
$data = $url . "\n";
$ok = false;
$fh = @fopen($tmp, 'wb');
if ($fh !== false) {
    if (flock($fh, LOCK_EX)) {
        $ok = fwrite($fh, $data) === strlen($data) && fflush($fh);
        flock($fh, LOCK_UN);
    }
    $ok = fclose($fh) && $ok;
}
$ok = $ok && @chmod($tmp, 0644) && @rename($tmp, $dir . '/cloud.txt');
if (!$ok) {
    @unlink($tmp);
    zv_reply(500, ['ok' => false, 'error' => 'Cannot replace cloud.txt']);
}
zv_reply(200, ['ok' => true, 'url' => $url, 'file' => 'cloud.txt']);
)PHP";

// Copies the domain with a backslash before each dot, so the PHP pattern matches a dot only as a
// dot and not as any character: a domain such as example.com becomes example\.com.
std::string escaped_domain() {
    std::string out;
    for (char c : QUICK_TUNNEL_DOMAIN) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// `shown` is the command as the user would type it, without the sudo prefix.
void run_checked(const std::vector<std::string>& argv, const std::vector<std::string>& shown) {
    // Standard input is the null device, so the child reads nothing from this program.
    SpawnOptions o;
    o.argv = argv;
    o.in = SpawnOptions::In::Null;
    Process p = Process::spawn(o);
    int code = p.wait();
    // Any non-zero status throws, and the message names the command from `shown` joined by spaces,
    // so the sudo path never appears in it.
    if (code != 0) {
        std::string cmd;
        for (const auto& a : shown) cmd += (cmd.empty() ? "" : " ") + a;
        throw Error("perintah '" + cmd + "' gagal dengan exit code " + std::to_string(code));
    }
}

// Private scratch folder. mkdtemp replaces the six X characters with a unique suffix and creates
// the folder for its owner only. The destructor removes the folder and everything in it and
// ignores errors, so staged files vanish when the scope ends, also when an exception leaves it.
struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "bexalune-cloudflared-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw Error(std::string("folder sementara: ") + std::strerror(errno));
        path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

// Fills the template. The 8-character @DOMAIN@ marker is replaced first, then the first occurrence
// of the placeholder, which is the constant's value line. Doing the domain first means the
// inserted token is never searched for the marker.
std::string upload_php(const std::string& token) {
    std::string text(UPLOAD_PHP_TEMPLATE);
    size_t d = text.find("@DOMAIN@");
    text.replace(d, 8, escaped_domain());
    size_t at = text.find(TOKEN_PLACEHOLDER);
    text.replace(at, TOKEN_PLACEHOLDER.size(), token);
    return text;
}

// Returns true only if cloudflared is on the path at the end. An existing install just runs
// --version and ignores its failure. Otherwise the system must be Linux with apt-get, and a
// non-root user needs sudo; if either is missing it prints a message and returns false.
bool cloud_install(const CloudSettings& s) {
    if (!find_program("cloudflared").empty()) {
        try {
            SpawnOptions o;
            o.argv = {"cloudflared", "--version"};
            Process::spawn(o).wait();
        } catch (const Error&) {
        }
        return true;
    }
    utsname u{};
    // A failing uname counts as not Linux.
    bool linux_system = ::uname(&u) == 0 && std::string_view(u.sysname) == "Linux";
    if (!linux_system || find_program("apt-get").empty()) {
        say("[CLOUD] Pemasangan otomatis memerlukan Ubuntu/Debian/WSL dan apt-get.");
        return false;
    }
    std::vector<std::string> prefix;
    if (::geteuid() != 0) {
        fs::path sudo = find_program("sudo");
        if (sudo.empty()) {
            say("[CLOUD] sudo tidak tersedia untuk memasang cloudflared.");
            return false;
        }
        prefix.push_back(sudo.string());
    }
    // Runs one step with the sudo prefix when there is one, while error messages show the command
    // without it.
    auto cmd = [&](std::vector<std::string> args) {
        std::vector<std::string> full = prefix;
        full.insert(full.end(), args.begin(), args.end());
        run_checked(full, args);
    };
    try {
        // The source list and the key are staged in the scratch folder before any privileged step,
        // so a failed download leaves the system unchanged.
        TempFolder tmp;
        fs::path list = tmp.path / "zv-cloudflared.list";
        write_text_atomic(list, "deb [signed-by=/usr/share/keyrings/cloudflare-main.gpg] " + s.repository +
                                    " any main\n");
        HttpRequest get;
        get.url = s.key_url;
        get.timeout = std::chrono::seconds(30);
        // The key body is capped at 1048576 bytes (1 MiB).
        get.max_body = 1048576;
        HttpAnswer key = http_request(get);
        // A status of 400 or above is reported as an HTTP error; any other status but 200, or an
        // empty body, is reported as a missing key.
        if (key.status >= 400) throw Error("HTTPError " + std::to_string(key.status));
        if (key.status != 200 || key.body.empty()) throw Error("Kunci repositori Cloudflare kosong.");
        fs::path key_file = tmp.path / "cloudflare-main.gpg";
        write_text_atomic(key_file, key.body);
        // The keyring folder must exist before the key is installed into it. The key and the list
        // must both be in place before apt-get update, so the new source is read together with its
        // signing key.
        cmd({"install", "-d", "-m", "0755", "/usr/share/keyrings"});
        cmd({"install", "-m", "0644", key_file.string(), "/usr/share/keyrings/cloudflare-main.gpg"});
        cmd({"install", "-m", "0644", list.string(), "/etc/apt/sources.list.d/zv-cloudflared.list"});
        cmd({"apt-get", "update"});
        cmd({"apt-get", "install", "-y", "cloudflared"});
    } catch (const std::exception& e) {
        say(std::string("[CLOUD] Pemasangan cloudflared gagal: ") + e.what());
        return false;
    }
    // Checks the path again, so the call still fails if the package did not provide the program.
    return !find_program("cloudflared").empty();
}

// Refuses to run as root and returns 1 at once, so the data folder, token and PHP file are created
// as the ordinary user.
int cloud_setup(const CloudSettings& s) {
    if (::geteuid() == 0) {
        say("[CLOUD] Jalankan --cloud-setup sebagai pengguna biasa, tanpa sudo.");
        return 1;
    }
    try {
        fs::create_directories(s.data_dir);
        fs::path hosting = s.data_dir / "hosting-setup";
        fs::create_directories(hosting);
        // The hosting folder becomes owner-only (0700), replacing any earlier mode.
        fs::permissions(hosting, fs::perms::owner_all, fs::perm_options::replace);

        fs::path token_file = s.data_dir / "cloud_upload_token.txt";
        std::string token;
        std::error_code ec;
        // An existing token is reused, never regenerated, so an upload.php built from it keeps
        // matching. An invalid token stops setup with 1 and leaves the file as it is.
        if (fs::exists(token_file, ec)) {
            token = trim(read_text_file(token_file));
            if (!is_token(token)) {
                say("[CLOUD] Token lama tidak valid; tidak diubah.");
                return 1;
            }
        } else {
            token = random_hex(32);
            // O_EXCL makes creation fail rather than overwrite a file that appeared after the
            // check. The new file starts at mode 0600.
            int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) throw Error(token_file.string() + ": " + std::strerror(errno));
            std::string line = token + "\n";
            // A short write and a failed close both count as failure. The partial file is then
            // unlinked, so the next run does not find a broken token.
            bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ok = ::close(fd) == 0 && ok;
            if (!ok) {
                ::unlink(token_file.c_str());
                throw Error(token_file.string() + ": gagal menulis token");
            }
        }
        // This runs for both paths, so a reused token file is also narrowed to owner read/write.
        fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

        fs::path php = hosting / "upload.php";
        // The generated PHP carries the token, so once written it is limited to owner read/write.
        cloud_atomic_text(php, upload_php(token));
        fs::permissions(php, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        say("[CLOUD] Unggah upload.php ini ke folder zvcloud di hosting cPanel: " + php.string());
        say("[CLOUD] Token lokal siap; jangan unggah cloud_upload_token.txt.");
        return 0;
    } catch (const std::exception& e) {
        say(std::string("[CLOUD] Gagal: ") + e.what());
        return 1;
    }
}

// Returns 0 when a local upload.php holds the same token, or when no local copy can be read.
// Returns 1 when the token lookup throws, the token is empty, or every readable copy disagrees.
int cloud_check(const CloudSettings& s) {
    std::pair<std::string, std::string> found;
    try {
        found = token_source(s);
    } catch (const Error& e) {
        say(std::string("[CLOUD] ") + e.what());
        return 1;
    }
    // Only the token's source is printed, never its value.
    const auto& [token, source] = found;
    if (token.empty()) {
        say("[CLOUD] Token belum ditemukan. Letakkan cloud_upload_token.txt bersama skrip atau atur "
            "ZV_CLOUD_TOKEN_FILE ke file token yang sudah ada.");
        return 1;
    }
    say("[CLOUD] Token ditemukan dari: " + source + " (nilai tidak ditampilkan)");
    bool any_read = false;
    // Paths that are not regular files or cannot be read are skipped and do not count as read. The
    // first matching copy ends the search.
    for (const auto& p : php_locations(s)) {
        std::string text;
        try {
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) continue;
            text = read_text_file(p);
        } catch (const Error&) {
            continue;
        }
        any_read = true;
        auto in_php = php_token(text, false);
        if (in_php && *in_php == token) {
            say("[CLOUD] Token cocok dengan salinan PHP lokal: " + p.string());
            say("[CLOUD] Port server dan tunnel: " + std::to_string(s.port));
            return 0;
        }
    }
    if (any_read) {
        say("[CLOUD] Token tidak cocok dengan salinan PHP lokal yang ditemukan. Periksa file token yang dipilih; "
            "file hosting tidak diubah.");
        return 1;
    }
    say("[CLOUD] Salinan upload.php tidak ditemukan di komputer ini. Token lokal siap; kecocokan file di hosting "
        "akan diketahui saat unggahan URL baru.");
    say("[CLOUD] Port server dan tunnel: " + std::to_string(s.port));
    return 0;
}

}  // namespace bx::supervisor
