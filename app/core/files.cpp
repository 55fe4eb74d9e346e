/*
 * Provides the program's data and run folders, builds folder and file names from free text, and
 * does the file writes other parts rely on. Text and JSON writes go through a temporary file that
 * is renamed over the target. Log lines are appended with one write per line. JSON reads fall back
 * to a default on any failure. Names pass through safe_slug, which make_run_id and
 * molecule_folder_name both use.
 */
#include "files.h"

#include "errors.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace bx {
namespace {


// localtime_r fills a local tm without shared static state, so calls from several threads do not
// interfere.
std::string local_time(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Accepts ASCII only: every byte of a multi-byte UTF-8 character fails this test and joins a run
// replaced by one underscore.
bool slug_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Matches space plus tab, newline, vertical tab, form feed and carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// An empty variable counts as unset. The folder is created on every call, so it exists before any
// caller writes into it.
fs::path data_dir() {
    const char* env = std::getenv("BEXALUNE_DATA_DIR");
    fs::path dir = env && *env ? expand_home(env) : expand_home("~/.local/share/bexalune");
    fs::create_directories(dir);
    return dir;
}

fs::path runs_dir() {
    fs::path dir = data_dir() / "zv_runs";
    fs::create_directories(dir);
    return dir;
}

// Example: "  Acetic acid (R) " trims to Acetic acid (R). The space and the bracket runs each
// become one underscore, giving Acetic_acid_R_, and the trailing underscore is stripped to leave
// Acetic_acid_R. Underscores already in the text are kept, so a__b stays a__b.
std::string safe_slug(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string out;
    bool in_run = false;
    for (size_t i = b; i < e; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (slug_char(c)) {
            out += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    auto strip = [](char c) { return c == '.' || c == '_' || c == '-'; };
    size_t s = 0, t = out.size();
    while (s < t && strip(out[s])) ++s;
    while (t > s && strip(out[t - 1])) --t;
    out = out.substr(s, t - s);
    return out.empty() ? "molecule" : out;
}

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

std::string make_run_id(std::string_view project_name) {
    // Each thread has its own generator, seeded once, so callers need no lock. The top 32 bits
    // give exactly eight hex digits, which makes it unlikely that two runs started in the same
    // second share an id.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rng() >> 32));
    return safe_slug(project_name) + "__" + local_time("%Y%m%d_%H%M%S") + "_" + hex;
}

std::string molecule_folder_name(size_t index, std::string_view molecule_name) {
    char num[24];
    // %02zu pads to two digits but never truncates: 3 gives 03_<slug> and 123 gives 123_<slug>.
    std::snprintf(num, sizeof num, "%02zu", index);
    return std::string(num) + "_" + safe_slug(molecule_name);
}

// The target itself is never opened, so on any failure it keeps its old content, and fail removes
// the temporary file. Renaming within one folder replaces the target atomically. The write loop
// resumes partial writes and retries on EINTR.
void write_text_atomic(const fs::path& path, std::string_view text) {
    fs::path tmp = path;
    tmp += ".tmp";
    auto fail = [&](const char* what, int err) {
        ::unlink(tmp.c_str());
        throw Error("Gagal menulis " + path.string() + ": " + what + ": " + std::strerror(err));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail("write", err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) fail("close", errno);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", errno);
}

void write_json_atomic(const fs::path& path, const Json& data) { write_text_atomic(path, dump_json(data, 2)); }

// Only an object or array default imposes a shape; a null default accepts whatever the file parses
// to. Example: a default of {} with a file holding [1] returns {}.
Json read_json_safe(const fs::path& path, Json default_value) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return default_value;
        std::stringstream ss;
        ss << in.rdbuf();
        Json value = parse_json(ss.str());
        if ((default_value.is_object() && !value.is_object()) || (default_value.is_array() && !value.is_array()))
            return default_value;
        return value;
    } catch (...) {
        return default_value;
    }
}

// The folder is created only when the path has a parent part, so a bare file name is written in
// the current directory.
void append_log(const fs::path& path, std::string_view message) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::string line = "[" + now_text() + "] ";
    line += message;
    line += '\n';
    // One write() per line with O_APPEND, so concurrent writers never interleave a line.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("Gagal menulis log " + path.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw Error("Gagal menulis log " + path.string() + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Gagal membaca " + path.string() + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace bx
