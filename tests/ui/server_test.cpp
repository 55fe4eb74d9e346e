// The toolkit's HTTP side against a real server on a free loopback port:
// health, Host check and access key, sessions, uploads, media, components.
#include "ui/toolkit/toolkit.h"

#include "core/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace bx::ui;
using bx::Json;
namespace fs = std::filesystem;

namespace {

// Page shared by every ServerTest: a counter kept in session state and drawn as "n=<count>", a
// button keyed "inc" that adds one and reruns, a multi-file uploader keyed "up" that takes txt
// files and echoes each as name:content, and a download button with fixed bytes.
void test_page(Page& st) {
    auto& s = st.session_state();
    // get_or with 0 makes a brand-new session draw "n=0", which is the exact string the session
    // tests compare against.
    st.text("n=" + std::to_string(s.get_or("n", 0).get<long long>()));
    // The comma expression sets the counter and then calls rerun only on the run that carries the
    // click. The rerun redraws the page with the new value, so one click event produces a reply
    // showing "n=1" rather than the stale "n=0".
    if (st.button("Tambah", {.key = "inc"})) s.set("n", s.get_or("n", 0).get<long long>() + 1), st.rerun();
    for (const auto& f : st.file_uploader("Berkas", {.key = "up", .type = {"txt"}, .accept_multiple_files = true}))
        st.text(f.name + ":" + f.bytes());
    // The explicit length of 6 keeps the embedded '\0' byte, which the const char* constructor
    // alone would stop at. The download test builds the same six-byte string to compare the served
    // body byte for byte.
    st.download_button("Unduh", std::string("a\0b ✓", 6), "hasil akhir.txt", "text/plain", {});
}

// Fixture: each test gets its own temp folder, then a server on an OS-chosen port with an HTTP
// client bound to it. Tests call start themselves so they can set options first. TearDown stops
// the server only if it was started.
struct ServerTest : ::testing::Test {
    fs::path dir;
    std::unique_ptr<Server> server;
    std::unique_ptr<httplib::Client> client;

    void start(ServerOptions opts = {}) {
        // The port is forced to 0 whatever the caller passed, so tests never fight over a fixed
        // port. The real port is read back from the server after start.
        opts.port = 0;
        server = std::make_unique<Server>(test_page, opts);
        // "comp" is the only registered component, so the component test can expect any other name
        // to fail.
        server->register_component("comp", dir / "comp");
        std::string error;
        // ASSERT inside a void helper only leaves start; on failure the client stays null, but
        // gtest has already marked the test failed.
        ASSERT_TRUE(server->start(&error)) << error;
        // The client is built after start so it uses the port the server actually bound.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    void SetUp() override {
        // The process id in the folder name keeps concurrent test processes apart. Within one
        // process, each test recreates the folder and removes it again.
        dir = fs::temp_directory_path() / ("bx_ui_server_" + std::to_string(::getpid()));
        fs::create_directories(dir / "comp");
        std::ofstream(dir / "comp" / "index.html") << "<p>komponen</p>";
        // secret.txt sits beside the component folder, not inside it, so the traversal test can
        // check that its content never leaks through a component URL.
        std::ofstream(dir / "secret.txt") << "rahasia";
    }
    void TearDown() override {
        if (server) server->stop();
        fs::remove_all(dir);
    }
    // Posts a run request and checks the status. It returns null JSON when there is no reply, so
    // callers see null fields instead of parsing an empty body.
    Json run(const Json& body, int expect = 200) {
        auto r = client->Post("/_bx/run", body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return nullptr;
        EXPECT_EQ(r->status, expect) << r->body;
        return Json::parse(r->body);
    }
    // Only direct children of "main" are searched. Text nested in containers is not collected,
    // unlike the recursive helper in the toolkit tests.
    static std::vector<std::string> texts(const Json& body) {
        std::vector<std::string> out;
        for (const auto& c : body["tree"]["main"]["children"])
            if (c["k"] == "text") out.push_back(c["text"]);
        return out;
    }
};

}  // namespace

TEST_F(ServerTest, HealthAnswersOkForAnyHost) {
    start();
    // An empty host adds no header, so the client sends its default Host; the second case sends a
    // foreign one.
    for (std::string host : {"", "evil.example"}) {
        httplib::Headers headers;
        if (!host.empty()) headers.emplace("Host", host);
        auto r = client->Get("/_stcore/health", headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
}

TEST_F(ServerTest, ForeignHostIsRefusedLoopbackIsServed) {
    start();
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string host;
        int status;
    };
    // Loopback names carrying the server's own port are served. A foreign name, a loopback address
    // with a different port, and a name that merely begins with "localhost" are all expected to
    // get 403 for both the page and run.
    for (const Case& c : std::vector<Case>{{"127.0.0.1:" + port, 200},
                                           {"localhost:" + port, 200},
                                           {"evil.example", 403},
                                           {"127.0.0.1:1", 403},
                                           {"localhost.evil.example:" + port, 403}}) {
        auto page = client->Get("/", {{"Host", c.host}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status) << c.host;
        // Static files carry no secrets and are served to any Host.
        auto js = client->Get("/_bx/static/renderer.js", {{"Host", c.host}});
        EXPECT_EQ(js->status, 200) << c.host;
        auto r = client->Post("/_bx/run", {{"Host", c.host}}, "{}", "application/json");
        EXPECT_EQ(r->status, c.status) << c.host;
    }
    // A refused run carries a plain-text explanation pointing to the login page, checked here word
    // for word.
    auto r = client->Post("/_bx/run", {{"Host", "evil.example"}}, "{}", "application/json");
    EXPECT_EQ(r->body, "Akses ditolak: alamat ini memerlukan kunci akses. Buka /_bx/login untuk masuk.");
}

// The key file is configured but missing at start. Logins are expected to be refused until the
// file exists, to fail with a wrong key, and to succeed with the right key. A foreign Host then
// gets in only with the issued cookie.
TEST_F(ServerTest, AccessKeyLoginLetsForeignHostsInWithATokenCookie) {
    ServerOptions opts;
    opts.access_key_file = dir / "access_key.txt";
    start(opts);
    httplib::Headers foreign = {{"Host", "tunnel.example"}};
    // No key file yet: nobody gets in.
    auto r = client->Post("/_bx/login", foreign, "key=anything", "application/x-www-form-urlencoded");
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(r->body.find("Akses dari luar belum diaktifkan di server ini."), std::string::npos);

    // The file is written while the server runs, so the key is expected to be read at login time.
    // The trailing newline must not become part of the key, since the login below omits it.
    std::ofstream(opts.access_key_file) << "k3y-rahasia\n";
    r = client->Post("/_bx/login", foreign, "key=salah", "application/x-www-form-urlencoded");
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(r->body.find("Kunci akses salah."), std::string::npos);

    r = client->Post("/_bx/login", foreign, "key=k3y-rahasia", "application/x-www-form-urlencoded");
    EXPECT_EQ(r->status, 303);
    const std::string cookie = r->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The cookie must not carry the key itself; only an issued token should grant access.
    EXPECT_EQ(cookie.find("k3y-rahasia"), std::string::npos);
    // Keeps only the name=value part before the first ';' attribute, ready to send back as a
    // Cookie header.
    const std::string token = cookie.substr(0, cookie.find(';'));

    auto in = client->Post("/_bx/run", {{"Host", "tunnel.example"}, {"Cookie", token}}, "{}", "application/json");
    EXPECT_EQ(in->status, 200);
    // A cookie holding the raw key instead of the token is refused, so knowing the key without
    // logging in is not enough.
    auto forged = client->Post("/_bx/run", {{"Host", "tunnel.example"}, {"Cookie", "bx_access=k3y-rahasia"}}, "{}",
                               "application/json");
    EXPECT_EQ(forged->status, 403);
}

// Text that is not JSON and JSON that is not an object both get 400 with a JSON "error" field.
TEST_F(ServerTest, BadBodiesGetClearErrors) {
    start();
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{{"{not json", 400, "Isi permintaan bukan JSON yang valid."},
                                           {"[1,2]", 400, "Isi permintaan harus objek JSON."}}) {
        auto r = client->Post("/_bx/run", c.body, "application/json");
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(Json::parse(r->body)["error"], c.error);
    }
}

// Two empty requests create two distinct sessions with ids of at least 32 characters, and an event
// in one session never changes the other. An unknown id such as "0000" is reported as expired and
// replaced by a new id. Its event is not applied, so the counter still reads n=0.
TEST_F(ServerTest, SessionsAreSeparateAndAnExpiredOneStartsFresh) {
    start();
    Json a = run(Json::object());
    Json b = run(Json::object());
    ASSERT_NE(a["session"], b["session"]);
    EXPECT_GE(a["session"].get<std::string>().size(), 32u);
    Json a2 = run({{"session", a["session"]}, {"event", {{"id", "inc"}, {"value", true}}}});
    EXPECT_EQ(texts(a2), std::vector<std::string>{"n=1"});
    Json b2 = run({{"session", b["session"]}});
    EXPECT_EQ(texts(b2), std::vector<std::string>{"n=0"});

    Json gone = run({{"session", "0000"}, {"event", {{"id", "inc"}, {"value", true}}}});
    EXPECT_EQ(gone["session_expired"], true);
    EXPECT_NE(gone["session"], "0000");
    EXPECT_EQ(texts(gone), std::vector<std::string>{"n=0"});
}

TEST_F(ServerTest, IdleSessionsExpire) {
    ServerOptions opts;
    // A zero idle timeout makes any session idle as soon as time passes.
    opts.session_idle_timeout = std::chrono::seconds(0);
    start(opts);
    run(Json::object());
    EXPECT_EQ(server->session_count(), 1u);
    // The short sleep guarantees the session's last use is in the past. The sweep is then called
    // directly instead of waiting for any timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->expire_idle_sessions();
    EXPECT_EQ(server->session_count(), 0u);
}

TEST_F(ServerTest, UploadsReachThePageAndLimitsAreEnforced) {
    ServerOptions opts;
    // 16 bytes: "satu" and "dua ✓" fit, while the 17-byte case below does not.
    opts.max_upload_bytes = 16;
    start(opts);
    const std::string sid = run(Json::object())["session"];
    // Builds a multipart request naming the session, the widget key, and one file part with its
    // name and content.
    auto upload = [&](const std::string& session, const std::string& name, const std::string& content) {
        httplib::MultipartFormDataItems items = {{"session", session, "", ""},
                                                 {"widget", "up", "", ""},
                                                 {"file", content, name, "text/plain"}};
        return client->Post("/_bx/upload", items);
    };
    auto one = upload(sid, "a.txt", "satu");
    // The upper-case extension is still expected to match the "txt" type.
    auto two = upload(sid, "b.TXT", "dua ✓");
    ASSERT_EQ(one->status, 200) << one->body;
    ASSERT_EQ(two->status, 200) << two->body;
    // The file ids returned by the uploads become the uploader's value. The page then reads both
    // files in the order sent.
    Json ids = Json::array({Json::parse(one->body)["files"][0]["file_id"], Json::parse(two->body)["files"][0]["file_id"]});
    Json page = run({{"session", sid}, {"event", {{"id", "up"}, {"value", ids}}}});
    EXPECT_EQ(texts(page), (std::vector<std::string>{"n=0", "a.txt:satu", "b.TXT:dua ✓"}));

    struct Case {
        std::string session, name, content;
        int status;
        std::string error;
    };
    // Expected failures: a wrong extension gives 400, 17 bytes against the 16-byte limit gives
    // 413, and an unknown session gives 410. The size message shows the limit in whole MB, so 16
    // bytes appears as 0.
    for (const Case& c : std::vector<Case>{
             {sid, "c.pdf", "x", 400, "Jenis berkas 'c.pdf' tidak diterima; yang diterima: txt."},
             {sid, "big.txt", std::string(17, 'x'), 413, "Berkas 'big.txt' melebihi batas 0 MB per berkas."},
             {"nope", "a.txt", "x", 410, "Sesi berakhir; muat ulang halaman."}}) {
        auto r = upload(c.session, c.name, c.content);
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(Json::parse(r->body)["error"], c.error);
    }
    // Removing a file from the widget frees it.
    page = run({{"session", sid}, {"event", {{"id", "up"}, {"value", Json::array({ids[1]})}}}});
    EXPECT_EQ(texts(page), (std::vector<std::string>{"n=0", "b.TXT:dua ✓"}));
    // Re-sending the dropped id is refused, so a released file cannot be attached again.
    Json stale = run({{"session", sid}, {"event", {{"id", "up"}, {"value", ids}}}}, 400);
    EXPECT_EQ(stale["error"], "Nilai untuk widget 'up' ditolak: berkas tidak dikenal.");
}

TEST_F(ServerTest, DownloadsDeliverExactBytesAndName) {
    start();
    Json page = run(Json::object());
    std::string url;
    for (const auto& c : page["tree"]["main"]["children"])
        if (c["k"] == "download_button") url = c["url"];
    auto r = client->Get(url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string("a\0b ✓", 6));
    // (The client decodes the header, so the encoded form is not seen here.)
    EXPECT_EQ(r->get_header_value("Content-Disposition").rfind("attachment; filename=\"hasil akhir.txt\"; filename*=UTF-8''", 0),
              0u);
    // A media path that was never issued is expected to give 404.
    EXPECT_EQ(client->Get("/_bx/media/0123abcd/x.txt")->status, 404);
}

TEST_F(ServerTest, ComponentFilesAreServedFromTheirFolderOnly) {
    start();
    auto ok = client->Get("/_bx/component/comp/index.html");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "<p>komponen</p>");
    // Cases: literal "..", percent-encoded "..", and an unregistered component name. None may
    // answer 200, and none may ever include the sibling file's content.
    for (std::string path : {"/_bx/component/comp/../secret.txt", "/_bx/component/comp/%2e%2e/secret.txt",
                             "/_bx/component/other/index.html"}) {
        auto r = client->Get(path);
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 200) << path;
        EXPECT_EQ(r->body.find("rahasia"), std::string::npos) << path;
    }
}

TEST_F(ServerTest, RegisteredStaticAssetsAreServedWithTheirType) {
    // register_static_asset takes no server argument, so it is called before start and the new
    // server is expected to serve it.
    register_static_asset("viewer-test.js", "window.viewer = 1;", "text/javascript");
    start();
    auto r = client->Get("/_bx/static/viewer-test.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "window.viewer = 1;");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(client->Get("/_bx/static/missing.js")->status, 404);
}

TEST_F(ServerTest, GarbledAndOverLongBodiesNeverHurtTheServer) {
    ServerOptions opts;
    // The 2 MiB body at the end is compared against this bound.
    opts.max_upload_bytes = 16;  // also bounds every request body near 1 MB
    start(opts);
    const std::string sid = run(Json::object())["session"];
    const std::string valid = Json{{"session", sid}, {"event", {{"id", "inc"}, {"value", true}}}}.dump();
    // The fixed seed makes every mutated body reproducible when a case fails.
    std::mt19937 rng(99);
    for (int i = 0; i < 300; ++i) {
        std::string body = valid;
        // Between one and four edits per body.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // body.size() is never 0 here because an emptied body is refilled below; otherwise the
            // modulo would divide by zero.
            const size_t at = rng() % body.size();
            switch (rng() % 3) {
                case 0: body[at] = static_cast<char>(rng() % 256); break;
                case 1: body.erase(at, 1 + rng() % 5); break;
                // The literal has 8 visible characters, and index 8 is its terminating '\0', so %
                // 9 can also insert a NUL byte.
                default: body.insert(at, 1, "{}[]\",:0"[rng() % 9]);
            }
            // Erasing up to five bytes can empty a short body; refilling it keeps the next modulo
            // valid.
            if (body.empty()) body = "x";
        }
        auto r = client->Post("/_bx/run", body, "application/json");
        ASSERT_TRUE(r) << "server stopped answering after: " << body;
        // Every garbled body must get either an applied run or a 400 refusal, never another
        // status.
        EXPECT_TRUE(r->status == 200 || r->status == 400) << r->status << " for " << body;
    }
    // The 2 MiB body exceeds the bound noted above and is expected to get 413. The health check
    // afterwards shows the server still answers.
    auto big = client->Post("/_bx/run", std::string(2 * 1024 * 1024, ' '), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(client->Get("/_stcore/health")->status, 200);
}

// One page run at a time per session, sessions in parallel: the page waits
// a little for a second concurrent run and records how many overlapped.
TEST(ServerConcurrency, OneRunPerSessionSessionsInParallel) {
    // active counts page runs in progress; most records the highest value active ever reached.
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::atomic<bool> armed{false};
    Server server(
        [&](Page& st) {
            int now = ++active;
            int seen = most.load();
            // The CAS loop raises most only when this run's count is higher. A failed exchange
            // reloads seen, and the loop stops once seen is at least now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // While armed, a run waits up to 60 × 5 ms = 300 ms for a second run to overlap, and
            // leaves early once two are active. The setup runs happen before arming, so they
            // return at once.
            for (int i = 0; armed && i < 60 && active.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --active;
            st.text("ok");
        },
        ServerOptions{.port = 0});
    ASSERT_TRUE(server.start());
    httplib::Client setup("127.0.0.1", server.port());
    // Two empty requests create the two sessions used below.
    auto first = Json::parse(setup.Post("/_bx/run", "{}", "application/json")->body)["session"].get<std::string>();
    auto second = Json::parse(setup.Post("/_bx/run", "{}", "application/json")->body)["session"].get<std::string>();
    armed = true;
    auto both = [&](const std::string& a, const std::string& b) {
        // Resets the peak so each pair of requests is measured on its own.
        most = 0;
        auto post = [&](const std::string& sid) {
            // Each thread uses its own client, so the two requests travel on separate connections.
            httplib::Client c("127.0.0.1", server.port());
            auto r = c.Post("/_bx/run", Json{{"session", sid}}.dump(), "application/json");
            EXPECT_TRUE(r && r->status == 200);
        };
        std::thread t1(post, a), t2(post, b);
        t1.join();
        t2.join();
        return most.load();
    };
    // The same session twice must peak at 1, meaning its runs are serialised. Two sessions must
    // reach 2, because the first run waits for the second to overlap.
    EXPECT_EQ(both(first, first), 1);
    EXPECT_EQ(both(first, second), 2);
    server.stop();
}
