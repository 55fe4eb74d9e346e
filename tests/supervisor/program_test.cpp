// The program as a real process tree: command line, supervisor with a
// stand-in UI server and tunnel tool, and the maintenance commands.
#include "helpers.h"
#include "supervisor/cloud.h"

#include <regex>

using namespace bxtest;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Falls back to "/usr/bin:/bin" when the test process has no PATH, so a FakeBin folder can still
// be put in front of the usual tools.
std::string original_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
}

// A folder of stand-in programs first on PATH.
struct FakeBin {
    fs::path dir;
    // Each name is copied from FIXTURES into root/bin. copy_file with default options throws if
    // the target already exists, so a name may be given only once per root.
    explicit FakeBin(const fs::path& root, std::initializer_list<std::string> names) : dir(root / "bin") {
        fs::create_directories(dir);
        for (const auto& n : names) fs::copy_file(FIXTURES / n, dir / n);
    }
    // The FakeBin folder comes first, so a copied fixture shadows any real program of the same
    // name. The inherited PATH follows it, so python3, php and similar tools are still found.
    std::string path() const { return dir.string() + ":" + original_path(); }
};

// Members are initialised in declaration order. `t` must stay first because `data` and `pidfile`
// are built from `t.path`.
struct World {
    TempDir t;
    fs::path data = t.path / "data";
    fs::path pidfile = t.path / "ui.pid";
    // The port was free when checked, but it is released at once. Another process could take it
    // before the program binds it.
    int port = free_port();

    // Extra pairs are appended after the five base pairs, not merged with them. The tests only
    // pass names the base list does not set.
    Env env(Env extra = {}) const {
        Env e = {{"BEXALUNE_DATA_DIR", data.string()},
                 {"BEXALUNE_PORT", std::to_string(port)},
                 {"BEXALUNE_UI_SERVER_CMD", (FIXTURES / "fake_ui_server.py").string()},
                 {"FAKE_UI_PIDFILE", pidfile.string()},
                 {"ZV_CLOUD_OUTPUT_DIR", data.string()}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    // Each call reads cloud_status.json again and shows the latest state. An empty object is given
    // as the fallback.
    bx::Json status() const { return bx::read_json_safe(data / "cloud_status.json", bx::Json::object()); }
    // If the pid file is missing, slurp returns an empty string and stol throws. Call this only
    // after the UI server has written its pid.
    pid_t ui_pid() const { return static_cast<pid_t>(std::stol(slurp(pidfile))); }
};

}  // namespace

// Each case starts a fresh process with its own arguments and BEXALUNE_PORT, then checks the exact
// exit code and the whole output. The port is trimmed (" 8502 " passes) and is checked even for
// --help. The usage text always shows 8501. Any extra, repeated or empty argument gives code 2.
TEST(CommandLine, AnswersTheArgumentTable) {
    TempDir t;
    // The status path in the usage text is built from BEXALUNE_DATA_DIR, which is t.path for every
    // case.
    const std::string usage =
        "Pemakaian: python bexalune_2.5.1_adsorpsi.py [--cloud | --no-cloud | --cloud-install | --cloud-check | "
        "--cloud-setup]\n"
        "Gunakan --cloud-check jika token dan upload.php sudah ada; --cloud-setup hanya untuk instalasi baru.\n"
        "Port bawaan: 8501; status: " +
        (t.path / "cloud_status.json").string() + "\n";
    const std::string unknown = "[CLOUD] Opsi tidak dikenal. Gunakan --help.\n";
    const std::string bad_port = "BEXALUNE_PORT harus berupa angka 1–65535.\n";
    struct Case {
        std::vector<std::string> args;
        std::string port;
        int code;
        std::string output;
    } cases[] = {
        {{"--help"}, "8501", 0, usage},
        {{"-h"}, " 8502 ", 0, usage},
        {{"--no-cloud", "--cloud"}, "8501", 2, unknown},
        {{"--help", "--help"}, "8501", 2, unknown},
        {{"--verbose"}, "8501", 2, unknown},
        {{""}, "8501", 2, unknown},
        {{"--help"}, "80a", 1, bad_port},
        {{"--help"}, "0", 1, bad_port},
        {{"--help"}, "65536", 1, bad_port},
        {{"--no-cloud"}, "-1", 1, bad_port},
        {{"--help"}, "", 1, bad_port},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child r(argv, {{"BEXALUNE_DATA_DIR", t.path.string()}, {"BEXALUNE_PORT", c.port}});
        EXPECT_EQ(r.finish(), c.code) << c.args[0] << " port=" << c.port;
        EXPECT_EQ(r.output, c.output) << c.args[0] << " port=" << c.port;
    }
}

// With --no-cloud, the UI server is started, and a SIGINT to the program must end it with SIGTERM
// and give exit code 0. The status ends as "stopped" with a null url. No tunnel log or access key
// is ever created.
TEST(Supervisor, RunsTheUiServerAndEndsItOnInterrupt) {
    World w;
    // A cloudflared on PATH must not be looked at with --no-cloud.
    FakeBin bin(w.t.path, {"cloudflared"});
    Child r({program(), "--no-cloud"}, w.env({{"PATH", bin.path()}}));
    // This is an ASSERT because everything below needs the UI server up and its pid file written.
    ASSERT_TRUE(r.wait_for_text("[CLOUD] Aplikasi lokal: http://127.0.0.1:" + std::to_string(w.port) + "\n"))
        << r.output;
    EXPECT_EQ(w.status()["tunnel"], "disabled");
    EXPECT_EQ(w.status()["upload"], "disabled");
    pid_t ui = w.ui_pid();
    EXPECT_TRUE(alive(ui));
    ::kill(r.proc.pid(), SIGINT);
    EXPECT_EQ(r.finish(), 0) << r.output;
    EXPECT_FALSE(alive(ui));
    // The fixture leaves this marker file when it receives SIGTERM.
    EXPECT_TRUE(fs::exists(w.pidfile.string() + ".term"));  // ended by SIGTERM, not killed
    bx::Json st = w.status();
    EXPECT_EQ(st["tunnel"], "stopped");
    EXPECT_EQ(st["upload"], "disabled");
    EXPECT_EQ(st["url"], nullptr);
    EXPECT_FALSE(fs::exists(w.data / "cloudflared.log"));
    EXPECT_FALSE(fs::exists(w.data / "access_key.txt"));
}

TEST(Supervisor, KillsAUiServerThatIgnoresTerminate) {
    World w;
    Child r({program(), "--no-cloud"}, w.env({{"FAKE_UI_MODE", "ignore-term"}}));
    ASSERT_TRUE(r.wait_for_text("[CLOUD] Aplikasi lokal:")) << r.output;
    pid_t ui = w.ui_pid();
    ::kill(r.proc.pid(), SIGTERM);
    EXPECT_EQ(r.finish(), 0) << r.output;
    EXPECT_TRUE(fs::exists(w.pidfile.string() + ".term"));  // it saw SIGTERM and stayed
    EXPECT_FALSE(alive(ui));
    EXPECT_EQ(w.status()["tunnel"], "stopped");
}

// In exit-early mode the UI server ends before it is ready. The program returns 1, never prints
// the local address, and still writes the "stopped" status.
TEST(Supervisor, UiServerThatEndsAtOnceFailsTheStart) {
    World w;
    Child r({program(), "--no-cloud"}, w.env({{"FAKE_UI_MODE", "exit-early"}}));
    EXPECT_EQ(r.finish(), 1) << r.output;
    EXPECT_EQ(r.output.find("Aplikasi lokal"), std::string::npos);
    EXPECT_EQ(w.status()["tunnel"], "stopped");
}

// In never-ready mode the health check never passes, so the program is still waiting when it is
// interrupted. The pid file is polled for up to 3000 × 10 ms = 30 s.
TEST(Supervisor, InterruptDuringTheHealthWaitEndsCleanly) {
    World w;
    Child r({program(), "--no-cloud"}, w.env({{"FAKE_UI_MODE", "never-ready"}}));
    for (int i = 0; i < 3000 && !fs::exists(w.pidfile); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(w.pidfile));
    std::this_thread::sleep_for(50ms);  // let the stand-in install its handler
    ::kill(r.proc.pid(), SIGINT);
    EXPECT_EQ(r.finish(), 0) << r.output;
    EXPECT_EQ(r.output.find("Aplikasi lokal"), std::string::npos);
    // The pid file is still there after finish(), so the pid can be read here.
    EXPECT_FALSE(alive(w.ui_pid()));
    EXPECT_EQ(w.status()["tunnel"], "stopped");
}

// The port is held by a python http.server before the program starts. The program must print only
// the port-in-use line and return 1. It must not start the UI server (no pid file) or write any
// status file.
TEST(Supervisor, PortInUseStartsNothing) {
    World w;
    // The Server constructor waits up to 500 × 20 ms = 10 s for the port to accept connections.
    Server busy({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(w.port)}, w.port);
    Child r({program(), "--no-cloud"}, w.env());
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(r.output, "[CLOUD] Port " + std::to_string(w.port) +
                            " sudah dipakai; hentikan server lama sebelum menjalankan aplikasi.\n");
    EXPECT_FALSE(fs::exists(w.pidfile));
    EXPECT_FALSE(fs::exists(w.data / "cloud_status.json"));
}

// This is the full cloud path. A token file and a php -S endpoint serving the upload_php script
// with the same token let the program publish the tunnel address and verify it. The test then
// checks that neither the upload token nor the generated access key leaks into the console or the
// data files.
TEST(Supervisor, PublishesTheTunnelAddressAndKeepsSecretsOut) {
    World w;
    const std::string token(64, 'c');
    FakeBin bin(w.t.path, {"cloudflared"});
    fs::path www = w.t.path / "www";
    write_file(www / "zvcloud" / "upload.php", bx::supervisor::upload_php(token));
    int php_port = free_port();
    Server php({"php", "-S", "127.0.0.1:" + std::to_string(php_port), "-t", www.string()}, php_port);
    write_file(w.data / "cloud_upload_token.txt", token + "\n", fs::perms(0600));

    Child r({program()}, w.env({{"PATH", bin.path()}, {"BEXALUNE_CLOUD_ENDPOINT", php.base()}}), w.data);
    // The test waits for the verification line, because the upload happens after the URL has been
    // detected.
    ASSERT_TRUE(r.wait_for_text("[CLOUD UPLOAD] BERHASIL overwrite dan verifikasi " + php.base() +
                                "/zvcloud/cloud.txt\n"))
        << r.output;
    const std::string url = "https://fancy-words-here.trycloudflare.com";
    EXPECT_EQ(slurp(www / "zvcloud" / "cloud.txt"), url + "\n");
    EXPECT_EQ(slurp(w.data / "cloud.txt"), url + "\n");
    EXPECT_EQ(slurp(w.data / "cloudflare_url.txt"), url + "\n");
    bx::Json st = w.status();
    EXPECT_EQ(st["tunnel"], "url_detected");
    EXPECT_EQ(st["upload"], "verified");
    EXPECT_EQ(st["url"], url);

    ::kill(r.proc.pid(), SIGINT);
    EXPECT_EQ(r.finish(), 0) << r.output;
    EXPECT_EQ(w.status()["tunnel"], "stopped");

    std::string out = r.output;
    EXPECT_NE(out.find("[CLOUD] Token ditemukan dari: " + (w.data / "cloud_upload_token.txt").string() +
                       " (nilai tidak ditampilkan)\n"),
              std::string::npos);
    EXPECT_NE(out.find("[cloudflared] "), std::string::npos);
    EXPECT_NE(out.find("[CLOUD] URL HTTPS: " + url + "\n"), std::string::npos);
    // The first and last match are the same, so the URL line was printed exactly once.
    EXPECT_EQ(out.find("[CLOUD] URL HTTPS: "), out.rfind("[CLOUD] URL HTTPS: "));  // stored once
    EXPECT_NE(out.find("[CLOUD] Tunnel dimulai; status: " + (w.data / "cloud_status.json").string() + "\n"),
              std::string::npos);
    EXPECT_NE(slurp(w.data / "cloudflared.log").find("Fancy-Words-Here.TryCloudflare.com"), std::string::npos);

    // The access key is generated by the program, must pass is_token and be stored with mode 0600,
    // and appears exactly once on the console. The upload token must not appear on the console,
    // and neither value may appear in the status, cloud.txt or the log.
    std::string key = bx::trim(slurp(w.data / "access_key.txt"));
    EXPECT_TRUE(bx::supervisor::is_token(key));
    EXPECT_EQ(mode_of(w.data / "access_key.txt"), 0600u);
    EXPECT_NE(out.find(key), std::string::npos);  // shown once on the console
    EXPECT_EQ(out.find(key), out.rfind(key));
    EXPECT_EQ(out.find(token), std::string::npos);
    for (const char* f : {"cloud_status.json", "cloud.txt", "cloudflared.log"}) {
        EXPECT_EQ(slurp(w.data / f).find(key), std::string::npos) << f;
        EXPECT_EQ(slurp(w.data / f).find(token), std::string::npos) << f;
    }
}

// In change mode the fixture reports a second address after the first. Both the hosted and the
// local cloud.txt must end up with the new address only.
TEST(Supervisor, ANewTunnelAddressIsPublishedInPlaceOfTheOld) {
    World w;
    const std::string token(64, 'd');
    FakeBin bin(w.t.path, {"cloudflared"});
    fs::path www = w.t.path / "www";
    write_file(www / "zvcloud" / "upload.php", bx::supervisor::upload_php(token));
    int php_port = free_port();
    Server php({"php", "-S", "127.0.0.1:" + std::to_string(php_port), "-t", www.string()}, php_port);
    Child r({program()}, w.env({{"PATH", bin.path()},
                                {"FAKE_TUNNEL_MODE", "change"},
                                {"ZV_CLOUD_UPLOAD_TOKEN", token},
                                {"BEXALUNE_CLOUD_ENDPOINT", php.base()}}));
    // The console line comes before the upload. The loop below therefore polls the hosted file for
    // up to 3000 × 10 ms = 30 s.
    ASSERT_TRUE(r.wait_for_text("[CLOUD] URL HTTPS: https://second-address.trycloudflare.com\n")) << r.output;
    auto published = [&] { return slurp(www / "zvcloud" / "cloud.txt"); };
    for (int i = 0; i < 3000 && published() != "https://second-address.trycloudflare.com\n"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(published(), "https://second-address.trycloudflare.com\n");
    EXPECT_EQ(slurp(w.data / "cloud.txt"), "https://second-address.trycloudflare.com\n");
    ::kill(r.proc.pid(), SIGTERM);
    EXPECT_EQ(r.finish(), 0);
    // After a stop the last URL stays in the status, unlike --no-cloud where the url is null.
    EXPECT_EQ(w.status()["url"], "https://second-address.trycloudflare.com");
    EXPECT_EQ(w.status()["tunnel"], "stopped");
}

// No token file or token variable is given, so the program reports the missing token and starts
// the tunnel anyway. When the cloudflared fixture exits in this mode, the program ends the UI
// server and returns 1. Its exit code (7) is stored as cloudflared_exit.
TEST(Supervisor, TunnelThatEndsStopsEverything) {
    World w;
    FakeBin bin(w.t.path, {"cloudflared"});
    Child r({program(), "--cloud"}, w.env({{"PATH", bin.path()}, {"FAKE_TUNNEL_MODE", "exit"}}));
    EXPECT_EQ(r.finish(), 1) << r.output;
    EXPECT_NE(r.output.find("[CLOUD] Token belum ditemukan."), std::string::npos);
    EXPECT_NE(r.output.find("[CLOUD] Tunnel tetap dimulai; unggahan ke hosting akan dicoba ulang setelah token "
                            "diperbaiki.\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("[CLOUD] Tunnel berhenti; periksa cloudflared.log.\n"), std::string::npos);
    bx::Json st = w.status();
    EXPECT_EQ(st["tunnel"], "stopped");
    EXPECT_EQ(st["cloudflared_exit"], 7);
    EXPECT_FALSE(alive(w.ui_pid()));
}

// cloudflared is not on PATH, and the apt-get fixture runs in fail mode. The key is served by a
// local http.server, so the attempt gets as far as apt. The apt error is passed through, the
// failure is reported with code 100, and the app keeps running locally with upload disabled.
TEST(Supervisor, MissingTunnelToolThatCannotBeInstalledRunsLocally) {
    World w;
    FakeBin bin(w.t.path, {"apt-get", "install", "sudo"});
    fs::path log = w.t.path / "fake.log";
    fs::path repo = w.t.path / "repo";
    write_file(repo / "cloudflare-main.gpg", "KEY");
    int repo_port = free_port();
    Server repo_server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", repo.string(),
                        std::to_string(repo_port)},
                       repo_port);
    Child r({program()}, w.env({{"PATH", bin.path()},
                              {"FAKE_LOG", log.string()},
                              {"FAKE_APT_MODE", "fail"},
                              {"BEXALUNE_CLOUDFLARED_REPO", repo_server.base()}}));
    ASSERT_TRUE(r.wait_for_text("[CLOUD] Aplikasi lokal:")) << r.output;
    ::kill(r.proc.pid(), SIGINT);
    EXPECT_EQ(r.finish(), 0);
    // The whole block must appear in one piece and in this order.
    EXPECT_NE(r.output.find("[CLOUD] cloudflared belum tersedia; mencoba memasangnya melalui apt.\n"
                            "E: Unable to locate package cloudflared\n"
                            "[CLOUD] Pemasangan cloudflared gagal: perintah 'apt-get install -y cloudflared' gagal "
                            "dengan exit code 100\n"
                            "[CLOUD] Instalasi gagal; aplikasi tetap berjalan lokal tanpa tunnel.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(w.status()["upload"], "disabled");
}

// The first run points at a repo whose key file is empty. It must fail before any fixture command
// runs, so the log is never created. The second run records the keyring, source-list and apt-get
// steps in order. The third run finds the installed tool and prints only its version line.
TEST(Maintenance, InstallRunsTheRepositorySteps) {
    TempDir t;
    FakeBin bin(t.path, {"apt-get", "install", "sudo"});
    fs::path log = t.path / "fake.log";
    fs::path repo = t.path / "repo";
    write_file(repo / "cloudflare-main.gpg", "KEY");
    write_file(repo / "empty" / "cloudflare-main.gpg", "");
    int port = free_port();
    Server server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", repo.string(),
                   std::to_string(port)},
                  port);
    Env env = {{"PATH", bin.path()},
               {"FAKE_LOG", log.string()},
               {"FAKE_CLOUDFLARED", (FIXTURES / "cloudflared").string()},
               {"BEXALUNE_DATA_DIR", (t.path / "data").string()},
               {"BEXALUNE_CLOUDFLARED_REPO", server.base() + "/empty"}};
    {
        Child r({program(), "--cloud-install"}, env);
        EXPECT_EQ(r.finish(), 1);
        EXPECT_EQ(r.output, "[CLOUD] Pemasangan cloudflared gagal: Kunci repositori Cloudflare kosong.\n");
        EXPECT_FALSE(fs::exists(log));
    }
    // The repo variable is the last pair in env, so back() switches it to the folder that has the
    // real key.
    env.back().second = server.base();
    Child r({program(), "--cloud-install"}, env);
    EXPECT_EQ(r.finish(), 0) << r.output;
    std::string steps = slurp(log);
    // regex_match has to cover the whole log, so no step may be missing, added or reordered. The
    // temporary source paths match /[^ ]+/.
    std::regex expected("install -d -m 0755 /usr/share/keyrings\n"
                        "install -m 0644 /[^ ]+/cloudflare-main\\.gpg /usr/share/keyrings/cloudflare-main\\.gpg\n"
                        "install -m 0644 /[^ ]+/zv-cloudflared\\.list /etc/apt/sources\\.list\\.d/zv-cloudflared\\.list\n"
                        "apt-get update\n"
                        "apt-get install -y cloudflared\n");
    EXPECT_TRUE(std::regex_match(steps, expected)) << steps;
    // The install leaves a cloudflared in the FakeBin folder, which is on PATH for the next run.
    EXPECT_TRUE(fs::exists(bin.dir / "cloudflared"));
    // Once present, the tool is only asked for its version.
    Child again({program(), "--cloud-install"}, env);
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(again.output, "cloudflared version 2025.1.0 (built 2025-01-01)\n");
}

// The first case has an empty folder as PATH, so apt-get is missing. The second case has apt-get
// but no sudo and runs without root, so the sudo check is reached.
TEST(Maintenance, InstallNeedsAptGetAndSudo) {
    TempDir t;
    fs::path empty_bin = t.path / "empty-bin";
    fs::create_directories(empty_bin);
    FakeBin bin(t.path, {"apt-get"});
    struct Case {
        std::vector<std::string> argv;
        std::string path, output;
    } cases[] = {
        {{program(), "--cloud-install"}, empty_bin.string(),
         "[CLOUD] Pemasangan otomatis memerlukan Ubuntu/Debian/WSL dan apt-get.\n"},
        {as_nobody({program(), "--cloud-install"}), bin.dir.string(),
         "[CLOUD] sudo tidak tersedia untuk memasang cloudflared.\n"},
    };
    for (const auto& c : cases) {
        // setpriv itself is found before PATH is replaced for the program.
        std::vector<std::string> argv = c.argv;
        argv[0] = bx::find_program(argv[0]).string();
        // The child's PATH is replaced with c.path only, which holds nothing but the empty folder
        // or the apt-get fixture.
        Child r(argv, {{"PATH", c.path}, {"BEXALUNE_DATA_DIR", (t.path / "data").string()}}, t.path);
        EXPECT_EQ(r.finish(), 1);
        EXPECT_EQ(r.output, c.output);
    }
}

// Under root, --cloud-setup must refuse and create no token. After that, every run uses as_nobody.
// check fails before setup. setup creates the token and the PHP copy once and leaves both
// untouched on a second run. check then reports match, mismatch or no copy. An invalid old token
// blocks setup.
TEST(Maintenance, SetupCreatesTokenAndScriptOnceAndCheckFindsThem) {
    TempDir t;
    fs::path data = t.path / "data";
    fs::path work = t.path / "work";
    fs::create_directories(work);
    Env env = {{"BEXALUNE_DATA_DIR", data.string()}, {"HOME", t.path.string()}, {"ZV_CLOUD_OUTPUT_DIR", work.string()}};
    if (::geteuid() == 0) {
        Child root({program(), "--cloud-setup"}, env);
        EXPECT_EQ(root.finish(), 1);
        EXPECT_EQ(root.output, "[CLOUD] Jalankan --cloud-setup sebagai pengguna biasa, tanpa sudo.\n");
        EXPECT_FALSE(fs::exists(data / "cloud_upload_token.txt"));
    }
    // The data folder is created only after the root refusal. Under root, it and `work` are handed
    // to uid 65534, the user as_nobody switches to, so that user can write there.
    fs::create_directories(data);
    if (::geteuid() == 0) {
        ::chown(data.c_str(), 65534, 65534);
        ::chown(work.c_str(), 65534, 65534);
    }
    // Runs the option as the unprivileged user with `work` as the working folder, and returns the
    // exit code and the whole output.
    auto run_user = [&](const std::string& option) {
        Child r(as_nobody({program(), option}), env, work);
        int code = r.finish();
        return std::make_pair(code, r.output);
    };
    {
        // No token exists yet, so check gives 1.
        auto [code, out] = run_user("--cloud-check");
        EXPECT_EQ(code, 1);
    }
    auto [code, out] = run_user("--cloud-setup");
    fs::path php = data / "hosting-setup" / "upload.php";
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "[CLOUD] Unggah upload.php ini ke folder zvcloud di hosting cPanel: " + php.string() +
                       "\n[CLOUD] Token lokal siap; jangan unggah cloud_upload_token.txt.\n");
    std::string token = bx::trim(slurp(data / "cloud_upload_token.txt"));
    EXPECT_TRUE(bx::supervisor::is_token(token));
    EXPECT_EQ(slurp(data / "cloud_upload_token.txt"), token + "\n");
    EXPECT_EQ(mode_of(data / "cloud_upload_token.txt"), 0600u);
    // The hosting-setup folder is 0700 and the PHP copy 0600, because the copy holds the token in
    // plain text.
    EXPECT_EQ(mode_of(data / "hosting-setup"), 0700u);
    EXPECT_EQ(mode_of(php), 0600u);
    std::string script = slurp(php);
    EXPECT_NE(script.find("const ZV_UPLOAD_TOKEN = '" + token + "';"), std::string::npos);
    EXPECT_EQ(script.find("GANTI_DENGAN"), std::string::npos);
    EXPECT_EQ(out.find(token), std::string::npos);

    // A second setup must not create a new token or rewrite upload.php. Both files stay byte for
    // byte the same.
    auto second = run_user("--cloud-setup");
    EXPECT_EQ(second.first, 0);
    EXPECT_EQ(slurp(data / "cloud_upload_token.txt"), token + "\n");
    EXPECT_EQ(slurp(php), script);

    auto check = run_user("--cloud-check");
    EXPECT_EQ(check.first, 0);
    EXPECT_EQ(check.second, "[CLOUD] Token ditemukan dari: " + (data / "cloud_upload_token.txt").string() +
                                " (nilai tidak ditampilkan)\n[CLOUD] Token cocok dengan salinan PHP lokal: " +
                                php.string() + "\n[CLOUD] Port server dan tunnel: 8501\n");

    // A copy with another token next to the working folder: reported, not changed.
    write_file(work / "upload.php", bx::supervisor::upload_php(std::string(64, 'e')));
    // Both local copies now hold a 64-character 'e' token that differs from the saved one. check
    // must return 1.
    write_file(php, bx::supervisor::upload_php(std::string(64, 'e')));
    auto mismatch = run_user("--cloud-check");
    EXPECT_EQ(mismatch.first, 1);
    EXPECT_NE(mismatch.second.find("[CLOUD] Token tidak cocok dengan salinan PHP lokal yang ditemukan. Periksa file "
                                   "token yang dipilih; file hosting tidak diubah.\n"),
              std::string::npos);

    // With no local copy left, check returns 0 and only reports that the hosted match will be
    // learned at the next upload.
    fs::remove(work / "upload.php");
    fs::remove(php);
    auto none = run_user("--cloud-check");
    EXPECT_EQ(none.first, 0);
    EXPECT_NE(none.second.find("[CLOUD] Salinan upload.php tidak ditemukan di komputer ini. Token lokal siap; "
                               "kecocokan file di hosting akan diketahui saat unggahan URL baru.\n[CLOUD] Port server "
                               "dan tunnel: 8501\n"),
              std::string::npos);

    // A token of upper-case letters counts as invalid. setup returns 1 and leaves the file as it
    // is.
    write_file(data / "cloud_upload_token.txt", std::string(64, 'A') + "\n", fs::perms(0644));
    auto upper = run_user("--cloud-setup");
    EXPECT_EQ(upper.first, 1);
    EXPECT_EQ(upper.second, "[CLOUD] Token lama tidak valid; tidak diubah.\n");
}
