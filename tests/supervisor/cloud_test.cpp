// Tunnel publishing in process: host pattern, token lookup, status record,
// tunnel reader, the generated upload.php under PHP's own server, and the
// uploader against it.
#include "helpers.h"
#include "supervisor/cloud.h"

#include <cstdlib>
#include <random>
#include <regex>

using namespace bxtest;
using namespace bx::supervisor;

namespace {

// Both tokens are 64 lowercase hex characters and differ from each other, so every check below can
// tell which source supplied the token.
const std::string TOKEN_A(64, 'a');
const std::string TOKEN_B = std::string(32, '0') + std::string(32, 'f');

// Each variable's earlier value is saved before it is changed and restored at destruction. The
// constructor clears both token variables so that values from the calling shell cannot take part
// in any lookup.
struct EnvGuard {
    // Holds the variable name and its earlier value, with nullopt meaning the variable was not
    // set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& k, const std::string& v) {
        remember(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    void unset(const std::string& k) {
        remember(k);
        ::unsetenv(k.c_str());
    }
    // Must run before setenv or unsetenv; run afterwards, it would save the new value and the
    // destructor would restore the wrong state.
    void remember(const std::string& k) {
        const char* v = std::getenv(k.c_str());
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    EnvGuard() {
        unset("ZV_CLOUD_TOKEN_FILE");
        unset("ZV_CLOUD_UPLOAD_TOKEN");
    }
    ~EnvGuard() {
        // Restoring in reverse matters when one variable is changed twice. For example, X starts
        // unset, set X=1 saves unset, and set X=2 saves 1. The reverse walk applies 1 first and
        // unset last, so X ends unset as it began.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
};

// Data and output folders are the same unless a test overrides one. Both endpoint URLs are built
// from base, and the folders are created here so that later writes do not fail on a missing
// parent.
CloudSettings settings_in(const fs::path& root, const std::string& base = "http://127.0.0.1:9") {
    CloudSettings s;
    s.port = 8501;
    s.data_dir = root / "data";
    s.output_dir = root / "data";
    s.script_dir = root / "script";
    s.upload_endpoint = base + "/zvcloud/upload.php";
    s.public_file = base + "/zvcloud/cloud.txt";
    fs::create_directories(s.data_dir);
    fs::create_directories(s.script_dir);
    return s;
}

// PHP's built-in server over docroot/zvcloud/upload.php.
struct PhpEndpoint {
    fs::path docroot;
    std::unique_ptr<Server> server;
    // Writes the given script text as upload.php and starts PHP's server on a free port with www
    // as its docroot. When read_only is set, the zvcloud folder is first set to mode 0555, and the
    // server command is passed through as_nobody instead of being run directly.
    PhpEndpoint(const fs::path& root, const std::string& php, bool read_only = false) : docroot(root / "www") {
        write_file(docroot / "zvcloud" / "upload.php", php);
        if (read_only) fs::permissions(docroot / "zvcloud", fs::perms(0555), fs::perm_options::replace);
        int port = free_port();
        std::vector<std::string> argv = {"php", "-S", "127.0.0.1:" + std::to_string(port), "-t", docroot.string()};
        server = std::make_unique<Server>(read_only ? as_nobody(argv) : argv, port);
    }
    // The server is stopped before permissions are restored to 0755, so the tree is writable
    // again. The error_code overload keeps a failure from throwing out of a destructor.
    ~PhpEndpoint() {
        server.reset();
        std::error_code ec;
        fs::permissions(docroot / "zvcloud", fs::perms(0755), fs::perm_options::replace, ec);
    }
    std::string base() const { return server->base(); }
    // Sends the body unchanged with the caller's headers, so each test row fully controls what
    // upload.php sees.
    HttpAnswer post(const std::string& body, const std::vector<std::string>& headers) const {
        HttpRequest r;
        r.method = "POST";
        r.url = base() + "/zvcloud/upload.php";
        r.body = body;
        r.headers = headers;
        return http_request(r);
    }
};

// Returns the message of a thrown std::exception, or an empty string when f returns normally.
// Other exception types propagate to the caller.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Accepted hosts are a single label of 1 to 63 characters in front of the quick tunnel domain,
// returned in lower case. A match is refused when it follows a dot, hyphen or underscore, when the
// label ends in a hyphen, or when a dot or word character follows the domain. For example, 63 'b'
// characters pass and 64 fail. A refused candidate does not stop the search for a valid one later
// on the same line, and bytes that are not UTF-8 do not block a match.
TEST(HostPattern, FindsOneLabelInFrontOfTheQuickTunnelDomain) {
    struct Case {
        std::string line;
        std::optional<std::string> host;
    } cases[] = {
        {"INF |  https://fancy-words-here.trycloudflare.com  |", "fancy-words-here.trycloudflare.com"},
        {"https://Fancy-Words.TryCloudflare.COM", "fancy-words.trycloudflare.com"},
        {"a.trycloudflare.com", "a.trycloudflare.com"},
        {"(abc.trycloudflare.com)", "abc.trycloudflare.com"},
        {"x.abc.trycloudflare.com", std::nullopt},           // part of a longer host name
        {"-abc.trycloudflare.com", std::nullopt},            // directly after a hyphen
        {"abc-.trycloudflare.com", std::nullopt},            // label ends with a hyphen
        {"_abc.trycloudflare.com", std::nullopt},
        {"abc.trycloudflare.com.evil.net", std::nullopt},     // followed by a dot
        {"abc.trycloudflare.community", std::nullopt},        // followed by a word character
        {"Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
        {std::string(63, 'b') + ".trycloudflare.com", std::string(63, 'b') + ".trycloudflare.com"},
        {std::string(64, 'b') + ".trycloudflare.com", std::nullopt},
        {"x.abc.trycloudflare.com then ok-1.trycloudflare.com", "ok-1.trycloudflare.com"},
        {"\xff\xfe garbage.trycloudflare.com", "garbage.trycloudflare.com"},
        {"", std::nullopt},
    };
    // Streaming the line into the assertion shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(find_tunnel_host(c.line), c.host) << c.line;
}

// The file variable takes precedence over the token variable even when the file is bad, so its
// errors are reported and no fallback happens. The file content must be lowercase hex; a leading
// BOM, surrounding spaces and a trailing newline are stripped. The path in the variable is trimmed
// too, and the source returned is that path.
TEST(TokenLookup, TokenFileVariableIsCheckedStrictly) {
    TempDir t;
    EnvGuard env;
    CloudSettings s = settings_in(t.path);
    write_file(t.path / "upper.txt", std::string(64, 'A') + "\n");
    write_file(t.path / "good.txt", "\xef\xbb\xbf  " + TOKEN_A + "\n");
    env.set("ZV_CLOUD_UPLOAD_TOKEN", TOKEN_B);  // the file variable wins over it

    env.set("ZV_CLOUD_TOKEN_FILE", (t.path / "upper.txt").string());
    EXPECT_EQ(error_of([&] { token_source(s); }), "ZV_CLOUD_TOKEN_FILE harus berisi token hex 64 karakter.");
    env.set("ZV_CLOUD_TOKEN_FILE", (t.path / "missing.txt").string());
    EXPECT_EQ(error_of([&] { token_source(s); }),
              "ZV_CLOUD_TOKEN_FILE tidak dapat dibaca: " + (t.path / "missing.txt").string());
    env.set("ZV_CLOUD_TOKEN_FILE", " " + (t.path / "good.txt").string() + " ");
    EXPECT_EQ(token_source(s), std::make_pair(TOKEN_A, (t.path / "good.txt").string()));

    env.unset("ZV_CLOUD_TOKEN_FILE");
    // With the file variable gone, the token variable is used, and the variable's name is reported
    // as the source.
    EXPECT_EQ(token_source(s), std::make_pair(TOKEN_B, std::string("ZV_CLOUD_UPLOAD_TOKEN")));
    env.unset("ZV_CLOUD_UPLOAD_TOKEN");
    // With nothing configured, the lookup yields two empty strings instead of throwing.
    EXPECT_EQ(token_source(s), std::make_pair(std::string(), std::string()));
}

// Token files may sit in the output, script and data folders. An upper-case file is skipped, and
// without any upload script the script folder's copy is taken. Once a generated upload script in
// data_dir/hosting-setup embeds TOKEN_B, the candidate holding that same token wins over the
// earlier one.
TEST(TokenLookup, CandidateMatchingALocalUploadScriptWins) {
    TempDir t;
    EnvGuard env;
    CloudSettings s = settings_in(t.path);
    s.output_dir = t.path / "out";
    write_file(s.output_dir / "cloud_upload_token.txt", std::string(64, 'F') + "\n");  // upper case: skipped
    write_file(s.script_dir / "cloud_upload_token.txt", TOKEN_A + "\n");
    write_file(s.data_dir / "cloud_upload_token.txt", TOKEN_B + "\n");
    EXPECT_EQ(token_source(s).first, TOKEN_A);  // no upload script: first candidate

    write_file(s.data_dir / "hosting-setup" / "upload(1).php", upload_php(TOKEN_B));
    EXPECT_EQ(token_source(s), std::make_pair(TOKEN_B, (s.data_dir / "cloud_upload_token.txt").string()));
}

// Three calls merge into one record: later calls overwrite values, and keys keep the order in
// which they were first added. The file is rewritten whole each time and ends with a newline. It
// parses to exactly the in-memory record, has mode 0600, and is the only entry in data_dir, so no
// temporary file is left behind.
TEST(StatusRecord, KeepsEveryKeyAndRewritesTheFileWhole) {
    TempDir t;
    CloudState st(settings_in(t.path));
    st.status({{"tunnel", "starting"}, {"upload", "waiting_for_url"}, {"url", nullptr}, {"upload_error", nullptr}});
    st.status({{"tunnel", "failed"}, {"error", "Gagal"}});
    st.status({{"tunnel", "stopped"}});
    fs::path file = st.settings.status_file();
    std::string text = slurp(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    bx::Json rec = bx::parse_json(text);
    EXPECT_EQ(rec, st.status_record());
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    // updated_at sits after the four keys of the first call and before error, so it is added
    // during that first call.
    EXPECT_EQ(keys, (std::vector<std::string>{"tunnel", "upload", "url", "upload_error", "updated_at", "error"}));
    EXPECT_EQ(rec["tunnel"], "stopped");
    EXPECT_EQ(rec["error"], "Gagal");
    // Local time with a numeric offset such as +0700, without a colon.
    EXPECT_TRUE(std::regex_match(rec["updated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(st.settings.data_dir), fs::directory_iterator()), 1);
}

// data_dir is a regular file here, so every status write fails. status must not throw, and the
// in-memory record still follows each call.
TEST(StatusRecord, UnwritableFileLeavesTheRecordUsable) {
    TempDir t;
    CloudSettings s = settings_in(t.path);
    s.data_dir = t.path / "not-a-folder";
    write_file(s.data_dir, "x");
    CloudState st(s);
    st.status({{"tunnel", "starting"}});
    st.status({{"tunnel", "stopped"}});
    EXPECT_EQ(st.status_record()["tunnel"], "stopped");
}

// With a and then b queued, only b comes out, and the next pop finds the queue empty. An older
// address is dropped, not delivered later.
TEST(PendingQueue, NewestAddressWins) {
    TempDir t;
    CloudState st(settings_in(t.path));
    EXPECT_EQ(st.pop_latest(10ms), std::nullopt);
    st.push_pending("https://a.trycloudflare.com");
    st.push_pending("https://b.trycloudflare.com");
    EXPECT_EQ(st.pop_latest(10ms), "https://b.trycloudflare.com");
    EXPECT_EQ(st.pop_latest(10ms), std::nullopt);
}

// The reader consumes the pipe until end of input. It logs the exact bytes, including invalid
// bytes and the last line without a line feed. The two fancy-words lines differ only in case, so
// they count as one address, and the later second address replaces it. The URL files and the queue
// hold only the newest address. Reaching end of input normally leaves stop unset.
TEST(TunnelReader, EchoesLogsAndQueuesEachNewAddressOnce) {
    TempDir t;
    CloudSettings s = settings_in(t.path);
    s.output_dir = t.path / "out";
    CloudState st(s);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string input =
        "INF Requesting new quick Tunnel on trycloudflare.com...\n"
        "garbage \xff\xfe\x01 bytes\n"
        "INF |  https://Fancy-Words.TryCloudflare.com   |\n"
        "INF |  https://fancy-words.trycloudflare.com   |\n"
        "INF |  https://second.trycloudflare.com |\n"
        "no line feed at the end";
    // The input is small enough to fit in the pipe buffer, so one write completes before reading
    // starts. Closing the write end then lets read_tunnel see end of input.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    read_tunnel(st, fds[0]);
    ::close(fds[0]);

    EXPECT_EQ(slurp(s.data_dir / "cloudflared.log"), input);
    EXPECT_EQ(slurp(s.data_dir / "cloud.txt"), "https://second.trycloudflare.com\n");
    EXPECT_EQ(slurp(s.data_dir / "cloudflare_url.txt"), "https://second.trycloudflare.com\n");
    EXPECT_EQ(slurp(s.output_dir / "cloud.txt"), "https://second.trycloudflare.com\n");
    EXPECT_EQ(st.pop_latest(10ms), "https://second.trycloudflare.com");
    bx::Json rec = st.status_record();
    EXPECT_EQ(rec["tunnel"], "url_detected");
    EXPECT_EQ(rec["upload"], "pending");
    EXPECT_EQ(rec["local_file"], (s.data_dir / "cloud.txt").string());
    EXPECT_FALSE(st.stop.load());
}

// The copy folder is a regular file, so the copy fails. The failure is only printed with the error
// type name, while the main cloud.txt and the status url are still written.
TEST(SaveUrl, UnwritableCopyFolderIsOnlyReported) {
    TempDir t;
    CloudSettings s = settings_in(t.path);
    s.output_dir = t.path / "copy-is-a-file";
    write_file(s.output_dir, "x");
    CloudState st(s);
    testing::internal::CaptureStdout();
    save_url(st, "https://abc.trycloudflare.com");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[CLOUD] File lokal: " + (s.data_dir / "cloud.txt").string() +
                       "\n[CLOUD] Folder salinan tidak dapat ditulis: OSError\n");
    EXPECT_EQ(slurp(s.data_dir / "cloud.txt"), "https://abc.trycloudflare.com\n");
    EXPECT_EQ(st.status_record()["url"], "https://abc.trycloudflare.com");
}

// The fixed seed makes the noise repeatable. About one random byte in seven becomes a line feed,
// and then one 200000-byte line carries the address at its very end. The address must still be
// found, and the log must equal the input byte for byte.
TEST(TunnelReader, BinaryNoiseAndEndlessLinesAreLoggedAsReceived) {
    TempDir t;
    CloudState st(settings_in(t.path));
    std::mt19937 rng(7);
    std::string input;
    for (int i = 0; i < 300000; ++i) input += static_cast<char>(rng() % 7 == 0 ? '\n' : rng() & 0xff);
    input += std::string(200000, 'x');  // one line far longer than any real one
    input += " https://late.trycloudflare.com\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is far larger than a pipe buffer, so a separate writer is needed or both sides
    // would block. The loop handles partial writes, and closing fds[1] signals end of input.
    std::jthread writer([&] {
        std::string_view rest = input;
        while (!rest.empty()) {
            ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fds[1]);
    });
    // Captures the reader's echo of the noise so that it stays out of the test output.
    testing::internal::CaptureStdout();
    read_tunnel(st, fds[0]);
    testing::internal::GetCapturedStdout();
    writer.join();
    ::close(fds[0]);
    EXPECT_FALSE(st.stop.load());
    EXPECT_EQ(slurp(st.settings.data_dir / "cloudflared.log"), input);
    EXPECT_EQ(st.pop_latest(10ms), "https://late.trycloudflare.com");
}

// A folder stands where the log file goes, so opening the log fails. The reader then sets stop and
// records reader_failed with the error type. The write end is closed at once, so any read returns
// end of input instead of blocking.
TEST(TunnelReader, LogThatCannotBeOpenedStopsTheSupervisor) {
    TempDir t;
    CloudSettings s = settings_in(t.path);
    fs::create_directories(s.data_dir / "cloudflared.log");  // a folder in its place
    CloudState st(s);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    read_tunnel(st, fds[0]);
    ::close(fds[0]);
    EXPECT_TRUE(st.stop.load());
    EXPECT_EQ(st.status_record()["tunnel"], "reader_failed");
    EXPECT_EQ(st.status_record()["error"], "OSError");
}

// The rows run in order against one server. Bodies of up to 512 bytes are accepted and 513 are
// refused. The 512-byte row's trailing spaces are trimmed before the URL is stored. Unlike the
// tunnel reader, the script refuses a URL with upper-case letters instead of lowercasing it. Every
// answer, including refusals, is JSON with no-store caching.
TEST(UploadScript, AnswersEveryRowOfItsTable) {
    TempDir t;
    PhpEndpoint php(t.path, upload_php(TOKEN_A));
    const std::string good = "https://fancy-words.trycloudflare.com";
    const std::string auth = "X-ZV-Upload-Token: " + TOKEN_A;
    struct Case {
        std::string name, body;
        std::vector<std::string> headers;
        long status;
        std::string json;
    } cases[] = {
        {"no token", good + "\n", {}, 403, R"({"ok":false,"error":"Invalid token"})"},
        {"wrong token", good + "\n", {"X-ZV-Upload-Token: " + TOKEN_B}, 403, R"({"ok":false,"error":"Invalid token"})"},
        {"513 bytes", good + std::string(513 - good.size(), ' '), {auth}, 400, R"({"ok":false,"error":"Invalid body"})"},
        {"upper case", "https://Fancy-Words.trycloudflare.com\n", {auth}, 400,
         R"({"ok":false,"error":"Invalid HTTPS Quick Tunnel URL"})"},
        {"two labels", "https://a.b.trycloudflare.com", {auth}, 400,
         R"({"ok":false,"error":"Invalid HTTPS Quick Tunnel URL"})"},
        {"plain http", "http://fancy-words.trycloudflare.com", {auth}, 400,
         R"({"ok":false,"error":"Invalid HTTPS Quick Tunnel URL"})"},
        {"512 bytes", good + std::string(512 - good.size(), ' '), {auth}, 200,
         R"({"ok":true,"url":"https://fancy-words.trycloudflare.com","file":"cloud.txt"})"},
        {"line feed", good + "\n", {auth}, 200,
         R"({"ok":true,"url":"https://fancy-words.trycloudflare.com","file":"cloud.txt"})"},
    };
    for (const auto& c : cases) {
        HttpAnswer a = php.post(c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.json) << c.name;
        EXPECT_NE(a.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << c.name;
        EXPECT_NE(a.headers.find("Cache-Control: no-store"), std::string::npos) << c.name;
    }
    // Both accepted rows sent the same address, so the published file holds it once with a line
    // feed, with mode 0644.
    EXPECT_EQ(slurp(php.docroot / "zvcloud" / "cloud.txt"), good + "\n");
    EXPECT_EQ(mode_of(php.docroot / "zvcloud" / "cloud.txt"), 0644u);

    HttpRequest get;
    get.url = php.base() + "/zvcloud/upload.php";
    HttpAnswer a = http_request(get);
    // Any method other than POST gets 405 with an Allow header naming POST.
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, R"({"ok":false,"error":"POST required"})");
    EXPECT_NE(a.headers.find("Allow: POST"), std::string::npos);
}

TEST(UploadScript, UnconfiguredTokenAndUnwritableFolderAreRefused) {
    TempDir t;
    const std::string good = "https://fancy-words.trycloudflare.com\n";
    {
        // The script is generated with the placeholder text as its token. It answers 503 even when
        // the header repeats that placeholder exactly.
        PhpEndpoint php(t.path / "a", upload_php("GANTI_DENGAN_TOKEN_ACAK_64_KARAKTER"));
        HttpAnswer a = php.post(good, {"X-ZV-Upload-Token: GANTI_DENGAN_TOKEN_ACAK_64_KARAKTER"});
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, R"({"ok":false,"error":"Configure upload token first"})");
    }
    {
        // A folder the server's (unprivileged) user may not write.
        PhpEndpoint php(t.path / "b", upload_php(TOKEN_A), true);
        HttpAnswer a = php.post(good, {"X-ZV-Upload-Token: " + TOKEN_A});
        // The folder's mode is 0555, so the script must refuse with 500 and create no file.
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, R"({"ok":false,"error":"Directory is not writable"})");
        EXPECT_FALSE(fs::exists(php.docroot / "zvcloud" / "cloud.txt"));
    }
}

// save_url runs first because upload compares the address with the local cloud.txt before sending.
// The token comes from the data folder's file, since EnvGuard cleared both variables.
TEST(Upload, PublishesAndVerifiesThroughTheUploadScript) {
    TempDir t;
    EnvGuard env;
    PhpEndpoint php(t.path, upload_php(TOKEN_A));
    CloudState st(settings_in(t.path, php.base()));
    write_file(st.settings.data_dir / "cloud_upload_token.txt", TOKEN_A + "\n", fs::perms(0600));
    save_url(st, "https://fancy-words.trycloudflare.com");
    upload(st, "https://fancy-words.trycloudflare.com");
    EXPECT_EQ(slurp(php.docroot / "zvcloud" / "cloud.txt"), "https://fancy-words.trycloudflare.com\n");

    // A newer address in cloud.txt: the older one is not sent.
    save_url(st, "https://newer.trycloudflare.com");
    // Once cloud.txt holds a newer address, the older one is refused before any request, and the
    // published file keeps the earlier upload.
    EXPECT_EQ(error_of([&] { upload(st, "https://fancy-words.trycloudflare.com"); }),
              "Isi cloud.txt telah berubah; tunggu URL terbaru.");
    EXPECT_EQ(slurp(php.docroot / "zvcloud" / "cloud.txt"), "https://fancy-words.trycloudflare.com\n");
}

TEST(Upload, FailuresGiveTheirReason) {
    TempDir t;
    EnvGuard env;
    env.set("ZV_CLOUD_UPLOAD_TOKEN", TOKEN_A);
    const std::string url = "https://fancy-words.trycloudflare.com";
    // Each attempt builds a fresh state and writes the matching local cloud.txt, so only the
    // server's reply or the settings decide the outcome.
    auto attempt = [&](const std::string& base) {
        CloudState st(settings_in(t.path, base));
        bx::write_text_atomic(st.settings.data_dir / "cloud.txt", url + "\n");
        return error_of([&] { upload(st, url); });
    };
    {
        PhpEndpoint wrong(t.path / "wrong", upload_php(TOKEN_B));
        EXPECT_EQ(attempt(wrong.base()), "HTTPError 403");
    }
    {
        PhpEndpoint text(t.path / "text", "<?php echo 'not json';");
        EXPECT_EQ(attempt(text.base()), "JSONDecodeError");
    }
    {
        // The reply is valid JSON of about one megabyte, yet the test expects it to be reported as
        // a decode error.
        PhpEndpoint huge(t.path / "huge", "<?php echo '{\"ok\":true,\"url\":\"" + url + "\",\"x\":\"' . "
                                                                                     "str_repeat('y', 1000000) . '\"}';");
        EXPECT_EQ(attempt(huge.base()), "JSONDecodeError");
    }
    {
        // ok is true, but the reply names a different address, so the overwrite counts as
        // unconfirmed.
        PhpEndpoint other(t.path / "other", "<?php echo '{\"ok\":true,\"url\":\"https://other.trycloudflare.com\"}';");
        EXPECT_EQ(attempt(other.base()), "Server belum mengonfirmasi overwrite URL.");
    }
    {
        // Accepts the POST but never publishes: verification fails.
        PhpEndpoint liar(t.path / "liar", "<?php echo json_encode(['ok' => true, 'url' => trim(file_get_contents("
                                          "'php://input'))], JSON_UNESCAPED_SLASHES);");
        // The public file is seeded with a stale address. The reply echoes the posted URL, but
        // reading back cloud.txt shows a mismatch.
        write_file(liar.docroot / "zvcloud" / "cloud.txt", "https://stale.trycloudflare.com\n");
        EXPECT_EQ(attempt(liar.base()), "POST diterima, tetapi isi cloud.txt publik belum cocok.");
    }
    {
        fs::path record = t.path / "redirected.txt";
        int port = free_port();
        // The fixture answers with a redirect and writes the record file if the redirected request
        // arrives. Its absence shows that the redirect was not followed with the token.
        Server redirect({(FIXTURES / "redirect_server.py").string(), std::to_string(port), record.string()}, port);
        EXPECT_EQ(attempt(redirect.base()), "Server belum mengonfirmasi overwrite URL.");
        EXPECT_FALSE(fs::exists(record));  // the token never reached the redirect target
    }
    // A port from free_port has no listener, so the connection itself fails.
    EXPECT_EQ(attempt("http://127.0.0.1:" + std::to_string(free_port())), "ConnectionError");
    env.unset("ZV_CLOUD_UPLOAD_TOKEN");
    // Without a token the attempt fails before any connection, so the port is never used.
    EXPECT_EQ(attempt("http://127.0.0.1:9"), "Token belum ada: jalankan --cloud-setup dan unggah upload.php hasilnya.");
    env.set("ZV_CLOUD_UPLOAD_TOKEN", TOKEN_A);
    EXPECT_EQ(attempt("http://example.org"),
              "Endpoint hosting harus memakai HTTPS: http://example.org/zvcloud/upload.php");
    EXPECT_EQ(attempt("https://hosting.invalid"),
              "Endpoint hosting belum diatur: set BEXALUNE_CLOUD_ENDPOINT ke alamat HTTPS hosting Anda.");
}

// Declaring st before worker matters: the jthread is destroyed and joined first, while st still
// exists. The worker ends once stop is set at the end of the test. The first address fails for
// lack of a token. Two more are queued during the 300 ms retry wait, and the eventual success
// publishes only the third.
TEST(Uploader, RetriesAndUploadsOnlyTheNewestAddress) {
    TempDir t;
    EnvGuard env;
    PhpEndpoint php(t.path, upload_php(TOKEN_A));
    CloudState st(settings_in(t.path, php.base()));
    // The designated initializer sets only the retry delay, keeping the test's wait short.
    std::jthread worker([&] { upload_worker(st, {.retry_delay = 300ms}); });

    save_url(st, "https://first.trycloudflare.com");
    st.push_pending("https://first.trycloudflare.com");  // no token yet: fails and waits to retry
    auto until = [&](auto pred) {
        // Polls every 20 ms, up to 1500 times (about 30 seconds), and then checks once more, so a
        // slow machine still passes.
        for (int i = 0; i < 1500 && !pred(); ++i) std::this_thread::sleep_for(20ms);
        return pred();
    };
    ASSERT_TRUE(until([&] { return st.status_record().value("upload", "") == "retrying"; }));
    EXPECT_EQ(st.status_record()["upload_error"],
              "Token belum ada: jalankan --cloud-setup dan unggah upload.php hasilnya.");

    save_url(st, "https://second.trycloudflare.com");
    st.push_pending("https://second.trycloudflare.com");
    save_url(st, "https://third.trycloudflare.com");
    st.push_pending("https://third.trycloudflare.com");
    write_file(st.settings.data_dir / "cloud_upload_token.txt", TOKEN_A + "\n", fs::perms(0600));

    ASSERT_TRUE(until([&] { return st.status_record().value("upload", "") == "verified"; }));
    // A verified upload resets upload_error to null.
    EXPECT_EQ(st.status_record()["upload_error"], nullptr);
    EXPECT_EQ(slurp(php.docroot / "zvcloud" / "cloud.txt"), "https://third.trycloudflare.com\n");
    st.stop = true;
}

// The key is created once with the token shape and mode 0600, and the same folder returns it
// again. A different folder gets a different key. An existing malformed file is refused with a
// message instead of being replaced.
TEST(AccessKey, CreatedOnceOwnerOnlyAndRefusedWhenMalformed) {
    TempDir t;
    std::string key = ensure_access_key(t.path);
    EXPECT_TRUE(is_token(key));
    EXPECT_EQ(mode_of(t.path / "access_key.txt"), 0600u);
    EXPECT_EQ(ensure_access_key(t.path), key);
    EXPECT_NE(ensure_access_key(t.path / "other"), key);
    write_file(t.path / "bad" / "access_key.txt", "secret\n");
    EXPECT_EQ(error_of([&] { ensure_access_key(t.path / "bad"); }),
              "access_key.txt tidak valid; hapus file itu agar kunci baru dibuat: " +
                  (t.path / "bad" / "access_key.txt").string());
}
