/*
 * Exercises the file helpers: slug sanitising, run and molecule folder names, the data folder
 * taken from the environment, atomic JSON writes, tolerant JSON reads and the stamped progress
 * log. Each test works inside its own TempDir, and write_raw plants exact bytes so damaged files
 * can be fed to the readers.
 */
#include "core/errors.h"
#include "core/files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace bx;
using bx::testing::TempDir;

namespace {

// Writes the bytes verbatim in binary mode, truncating any existing file; the temporary stream
// flushes and closes at the end of the statement.
void write_raw(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

// From these cases, a slug keeps ASCII letters, digits, '-' and '.', turns each run of other
// characters into one '_', trims '-', '_' and '.' from both ends, and falls back to "molecule"
// when nothing remains.
TEST(Files, SafeSlug) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"  Benzene (1) ", "Benzene_1"},
        {"...", "molecule"},
        {"\u00c5\u00e9\u03c9", "molecule"},
        {"", "molecule"},
        {"My Project", "My_Project"},
        {"../../etc/passwd", "etc_passwd"},
        {"a/b\\c", "a_b_c"},
        {"x\ny\tz\x01", "x_y_z"},
        {"-_.keep.me._-", "keep.me"},
        {"caf\u00e9 au lait", "caf_au_lait"},
        {"5-Fluorouracil", "5-Fluorouracil"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_slug(c.in), c.out) << c.in;
    // No slug can climb out of a folder.
    for (const char* evil : {"..", "../..", "./.", ".hidden/../x"}) {
        std::string s = safe_slug(evil);
        EXPECT_EQ(s.find('/'), std::string::npos);
        EXPECT_NE(s, "..");
        EXPECT_NE(s, ".");
    }
}

TEST(Files, RunIdAndMoleculeFolders) {
    std::string id = make_run_id("My Project");
    // The id is the slug, a double underscore, date and time digits, then eight lowercase hex
    // characters; two calls within one second must still differ, so those hex characters must vary
    // between calls.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(My_Project__\d{8}_\d{6}_[0-9a-f]{8})"))) << id;
    EXPECT_NE(make_run_id("p"), make_run_id("p"));
    // The index is zero-padded to two digits, while 100 keeps all three.
    EXPECT_EQ(molecule_folder_name(1, "Water"), "01_Water");
    EXPECT_EQ(molecule_folder_name(10, "Acetic acid"), "10_Acetic_acid");
    EXPECT_EQ(molecule_folder_name(100, "x"), "100_x");
    EXPECT_TRUE(std::regex_match(now_text(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(Files, DataDirFromEnvironment) {
    TempDir t;
    ::setenv("BEXALUNE_DATA_DIR", (t.path / "nested" / "data").c_str(), 1);
    // runs_dir follows BEXALUNE_DATA_DIR and creates the missing parents, here two levels deep.
    EXPECT_EQ(runs_dir(), t.path / "nested" / "data" / "zv_runs");
    EXPECT_TRUE(fs::is_directory(t.path / "nested" / "data" / "zv_runs"));
    ::unsetenv("BEXALUNE_DATA_DIR");
}

TEST(Files, WriteJsonAtomicReplacesWholeFileAndCleansUp) {
    TempDir t;
    fs::path target = t.path / "results.json";
    write_raw(target, "old");
    Json data = {{"results", Json::array()}, {"errors", Json::array()}};
    write_json_atomic(target, data);
    EXPECT_EQ(read_json_safe(target), data);
    EXPECT_FALSE(fs::exists(t.path / "results.json.tmp"));
    // Only one entry may remain, so the first entry the iterator yields must be the target itself.
    EXPECT_EQ(fs::directory_iterator(t.path)->path().filename(), "results.json");
}

TEST(Files, WriteJsonAtomicFailureNamesPathAndKeepsTarget) {
    // Root ignores the read-only folder mode, so this branch uses a missing parent folder to force
    // the failure.
    if (::geteuid() == 0) {
        // Root ignores permission bits; a missing folder still fails.
        TempDir t;
        fs::path target = t.path / "missing" / "status.json";
        try {
            write_json_atomic(target, Json{{"state", "running"}});
            FAIL();
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        }
        return;
    }
    TempDir t;
    fs::path target = t.path / "status.json";
    write_raw(target, R"({"state": "running"})");
    ::chmod(t.path.c_str(), 0500);
    // Mode 0500 forbids creating files in the folder, so the write cannot complete; the mode is
    // restored before reading back so TempDir can remove the folder.
    EXPECT_THROW(write_json_atomic(target, Json{{"state", "completed"}}), Error);
    ::chmod(t.path.c_str(), 0700);
    EXPECT_EQ(read_json_safe(target)["state"], "running");
    EXPECT_FALSE(fs::exists(t.path / "status.json.tmp"));
}

TEST(Files, ReadJsonSafeNeverThrows) {
    TempDir t;
    const Json dflt = Json::object({{"default", true}});
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        {"empty", ""},
        {"truncated", R"({"results": [{"name": "Wa)"},
        {"not_utf8", "{\"name\": \"\xff\xfe\"}"},
        {"array_not_object", "[1, 2]"},
        {"garbage", "\x00\x01\x02"},
    };
    // Every unreadable case yields the default: empty, truncated, invalid UTF-8, a top-level array
    // and control bytes.
    for (const auto& c : cases) {
        write_raw(t.path / c.name, c.bytes);
        EXPECT_EQ(read_json_safe(t.path / c.name, dflt), dflt) << c.name;
    }
    EXPECT_EQ(read_json_safe(t.path / "missing", dflt), dflt);
    // Without a default, a missing file gives null.
    EXPECT_TRUE(read_json_safe(t.path / "missing").is_null());
    EXPECT_EQ(read_json_safe(t.path, dflt), dflt);  // a folder
    write_raw(t.path / "ok", R"({"mw": NaN})");
    // A bare NaN literal is accepted on read and comes back as a NaN double.
    EXPECT_TRUE(std::isnan(read_json_safe(t.path / "ok", dflt)["mw"].get<double>()));
}

// Only the first line of each message gets a bracketed timestamp; later lines are written bare,
// and the missing "sub" folder is created.
TEST(Files, AppendLogStampsFirstLineOnly) {
    TempDir t;
    fs::path log = t.path / "sub" / "progress.log";
    append_log(log, "Mulai");
    append_log(log, "Error: x\nTraceback line");
    std::string text = read_text_file(log);
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Mulai\n\[[^\]]+\] Error: x\nTraceback line\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}
