// Command line and the supervisor role: bind probe, tunnel tool, UI server
// child, health wait, tunnel with its reader and uploader, watch loop, and
// the ordered shutdown of the children.
#include "supervisor.h"

#include "cloud.h"
#include "core/errors.h"
#include "core/process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bx::supervisor {
namespace {

using namespace std::chrono_literals;

// Up to 120 health probes with 500 ms pauses: at least about 60 seconds, and longer because each
// probe may wait up to 1 second itself.
constexpr int HEALTH_ATTEMPTS = 120;
constexpr auto HEALTH_PAUSE = 500ms;
// Time a child gets after SIGTERM before its process group receives SIGKILL.
constexpr auto CHILD_GRACE = 5s;

// Set by SIGINT/SIGTERM; the handler does nothing else.
std::atomic<bool>* g_stop = nullptr;

// C linkage so it can be installed as a signal handler. Until run() sets g_stop the pointer is
// null, and a signal has no effect.
extern "C" void on_stop_signal(int) {
    if (g_stop) g_stop->store(true);
}

void print_usage(const CloudSettings& s) {
    say("Pemakaian: python bexalune_2.5.1_adsorpsi.py [--cloud | --no-cloud | --cloud-install | --cloud-check | "
        "--cloud-setup]");
    say("Gunakan --cloud-check jika token dan upload.php sudah ada; --cloud-setup hanya untuk instalasi baru.");
    say("Port bawaan: " + std::to_string(DEFAULT_SERVER_PORT) + "; status: " + s.status_file().string());
}

// Probes the port by binding a loopback TCP socket and closing it at once. A socket that cannot
// even be created counts as a busy port.
bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One probe of the UI server with a 1-second timeout and a 64-byte body cap. Proxies are bypassed
// so the request stays on the local origin. Only status 200 counts; any request error means not
// ready.
bool healthy(const CloudSettings& s) {
    HttpRequest r;
    r.url = s.origin() + "/_stcore/health";
    r.timeout = 1s;
    r.max_body = 64;
    r.no_proxy = true;
    try {
        return http_request(r).status == 200;
    } catch (const Error&) {
        return false;
    }
}

// The UI server: this same program in its server role, unless a test names
// a stand-in with BEXALUNE_UI_SERVER_CMD (one executable path, no arguments;
// for tests only).
std::vector<std::string> ui_server_argv() {
    // An empty variable counts as unset.
    const char* stand_in = std::getenv("BEXALUNE_UI_SERVER_CMD");
    if (stand_in && *stand_in) return {stand_in};
    std::error_code ec;
    // /proc/self/exe gives this program's own path; if it cannot be read, the bare name bexalune
    // is used.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return {ec ? std::string("bexalune") : self.string()};
}

// Does nothing for a child that was never spawned (pid 0 or less) or has already exited. Otherwise
// it sends SIGTERM to the whole process group, then SIGKILL if the child has not exited within
// CHILD_GRACE, and then waits to reap it.
void stop_child(Process& child) {
    if (child.pid() <= 0 || child.poll()) return;
    child.signal_group(SIGTERM);
    if (child.wait_for(CHILD_GRACE)) return;
    child.signal_group(SIGKILL);
    child.wait();
}

// Owns the two children and the two worker threads of one run. run() prepares and starts
// everything, serve() blocks until a stop or a child exit, and shutdown() always follows serve(),
// even when serve() throws.
class Supervisor {
public:
    Supervisor(CloudState& st, bool no_cloud) : st_(st), no_cloud_(no_cloud) {}

    int run() {
        const CloudSettings& s = st_.settings;
        std::error_code ec;
        fs::create_directories(s.data_dir, ec);
        if (ec) {
            say("[CLOUD] Gagal: " + s.data_dir.string() + ": " + ec.message());
            return 1;
        }
        // A busy port ends start-up before any child exists.
        if (!port_free(s.port)) {
            say("[CLOUD] Port " + std::to_string(s.port) +
                " sudah dipakai; hentikan server lama sebelum menjalankan aplikasi.");
            return 1;
        }
        bool tunnel_tool = false;
        if (!no_cloud_) {
            tunnel_tool = !find_program("cloudflared").empty();
            if (!tunnel_tool) {
                say("[CLOUD] cloudflared belum tersedia; mencoba memasangnya melalui apt.");
                tunnel_tool = cloud_install(s) && !find_program("cloudflared").empty();
                if (!tunnel_tool) say("[CLOUD] Instalasi gagal; aplikasi tetap berjalan lokal tanpa tunnel.");
            }
        }
        // A failed token check is only a warning; the tunnel still starts.
        if (tunnel_tool && cloud_check(s) != 0)
            say("[CLOUD] Tunnel tetap dimulai; unggahan ke hosting akan dicoba ulang setelah token diperbaiki.");
        // A public address without the access key would expose the whole
        // workbench: no key, no tunnel.
        if (tunnel_tool) {
            try {
                access_key_ = ensure_access_key(s.data_dir);
            } catch (const Error& e) {
                say(std::string("[CLOUD] ") + e.what());
                say("[CLOUD] Tunnel tidak dimulai; aplikasi tetap berjalan lokal.");
                tunnel_tool = false;
            }
        }

        // The handlers are installed only here, after the install and check steps. From now on
        // SIGINT and SIGTERM only set st_.stop, which serve() watches.
        st_.stop = false;
        g_stop = &st_.stop;
        struct sigaction sa{};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);

        // Initial status; url and upload_error are reset to null.
        st_.status({{"tunnel", tunnel_tool ? "starting" : "disabled"},
                    {"upload", tunnel_tool ? "waiting_for_url" : "disabled"},
                    {"url", nullptr},
                    {"upload_error", nullptr}});
        int code = 1;
        try {
            code = serve(tunnel_tool);
        } catch (const std::exception& e) {
            st_.status({{"tunnel", "failed"}, {"error", e.what()}});
            say(std::string("[CLOUD] Gagal: ") + e.what());
            code = 1;
        }
        // Runs whether serve returned or threw, so no child is left running.
        shutdown();
        return code;
    }

private:
    // Returns 0 when a stop is requested and 1 when a child exits on its own. It throws if the UI
    // server never becomes healthy.
    int serve(bool tunnel_tool) {
        const CloudSettings& s = st_.settings;
        SpawnOptions ui;
        ui.argv = ui_server_argv();
        ui.env_set = {{"BEXALUNE_ROLE", "ui-server"},
                      {"BEXALUNE_PORT", std::to_string(s.port)},
                      {"PYTHONUNBUFFERED", "1"}};
        ui.in = SpawnOptions::In::Null;
        // The new session gives the child its own process group, which stop_child signals as a
        // whole.
        ui.new_session = true;
        ui_ = Process::spawn(ui);

        bool ready = false;
        // Each attempt first honours a stop, then treats an exited UI server as failure, then
        // probes. wait_stop returns early when a stop arrives.
        for (int attempt = 0; attempt < HEALTH_ATTEMPTS && !ready; ++attempt) {
            if (st_.stop) return 0;
            if (ui_.poll()) return 1;
            if (healthy(s)) {
                ready = true;
                break;
            }
            st_.wait_stop(HEALTH_PAUSE);
        }
        if (!ready) {
            if (st_.stop) return 0;
            throw Error("Server UI tidak siap pada port " + std::to_string(s.port) + " dalam batas waktu.");
        }
        if (st_.stop) return 0;
        say("[CLOUD] Aplikasi lokal: " + s.origin());

        if (tunnel_tool) {
            SpawnOptions t;
            t.argv = {"cloudflared", "tunnel", "--url", s.origin()};
            t.in = SpawnOptions::In::Null;
            t.out = SpawnOptions::Out::Pipe;
            // cloudflared's error output goes into the same pipe, so the reader sees all of its
            // output as one stream.
            t.err = SpawnOptions::Err::ToOut;
            t.new_session = true;
            tunnel_ = Process::spawn(t);
            uploader_ = std::jthread([this] { upload_worker(st_); });
            // The pipe's descriptor is taken before the reader thread starts and is handed to it
            // by value.
            int fd = tunnel_.stdout_fd();
            reader_ = std::jthread([this, fd] { read_tunnel(st_, fd); });
            say("[CLOUD] Tunnel dimulai; status: " + s.status_file().string());
            say("[CLOUD] Kunci akses untuk alamat publik (masukkan sekali di halaman login): " + access_key_);
        }

        while (true) {
            if (st_.wait_stop(1s)) return 0;
            if (auto code = ui_.poll()) {
                st_.status({{"tunnel", "process_exited"}, {"streamlit_exit", *code}});
                return 1;
            }
            // The tunnel is watched only when it was spawned.
            if (tunnel_.pid() > 0) {
                if (auto code = tunnel_.poll()) {
                    st_.status({{"tunnel", "process_exited"}, {"cloudflared_exit", *code}});
                    say("[CLOUD] Tunnel berhenti; periksa cloudflared.log.");
                    return 1;
                }
            }
        }
    }

    // Sets the stop flag first so both threads can see it, then stops the tunnel before the UI
    // server. The threads are joined only after both children are gone, so the final stopped
    // status is written after the threads have ended.
    void shutdown() {
        st_.stop = true;
        stop_child(tunnel_);
        stop_child(ui_);
        if (reader_.joinable()) reader_.join();
        if (uploader_.joinable()) uploader_.join();
        st_.status({{"tunnel", "stopped"}});
    }

    CloudState& st_;
    bool no_cloud_;
    std::string access_key_;
    Process ui_, tunnel_;
    std::jthread reader_, uploader_;
};

}  // namespace

int server_port() { return CloudSettings::from_env().port; }

// Only one argument from this list counts. --cloud and --no-cloud start the supervisor, so they
// are not maintenance.
bool is_maintenance(const std::vector<std::string>& args) {
    if (args.size() != 1) return false;
    const std::string& a = args[0];
    return a == "--cloud-install" || a == "--cloud-check" || a == "--cloud-setup" || a == "--help" || a == "-h";
}

int cloud_cli(const std::vector<std::string>& args) {
    CloudSettings s = CloudSettings::from_env();
    // A closed console or a dropped connection must not end the supervisor.
    std::signal(SIGPIPE, SIG_IGN);
    // No argument, --cloud or --no-cloud starts the supervisor. Any other known single option runs
    // one maintenance command. Everything else, including more than one argument, returns 2.
    if (args.empty() || (args.size() == 1 && (args[0] == "--cloud" || args[0] == "--no-cloud"))) {
        CloudState st(s);
        Supervisor sup(st, !args.empty() && args[0] == "--no-cloud");
        return sup.run();
    }
    if (args.size() == 1) {
        const std::string& a = args[0];
        if (a == "--cloud-install") return cloud_install(s) ? 0 : 1;
        if (a == "--cloud-setup") return cloud_setup(s);
        if (a == "--cloud-check") return cloud_check(s);
        if (a == "--help" || a == "-h") {
            print_usage(s);
            return 0;
        }
    }
    say("[CLOUD] Opsi tidak dikenal. Gunakan --help.");
    return 2;
}

}  // namespace bx::supervisor
