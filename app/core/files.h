#pragma once
// Data folder, run folders and the file operations every writer uses.
//
// Concurrency: files that another thread or process reads are written to
// "<name>.tmp" in the same folder and renamed over the target, so a reader
// sees the old or the new complete file. Logs are appended line by line.
#include "json.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace bx {

namespace fs = std::filesystem;

// BEXALUNE_DATA_DIR, else ~/.local/share/bexalune; created with its parents.
fs::path data_dir();
fs::path runs_dir();  // data_dir()/zv_runs, created

// Trimmed; runs of characters other than [A-Za-z0-9._-] become one "_";
// leading/trailing ".", "_", "-" stripped; "molecule" when nothing is left.
std::string safe_slug(std::string_view text);

std::string now_text();  // local "YYYY-MM-DD HH:MM:SS"

// "<slug>__YYYYMMDD_HHMMSS_<8 hex>".
std::string make_run_id(std::string_view project_name);
// "<index, at least two digits>_<slug>", index 1-based.
std::string molecule_folder_name(size_t index, std::string_view molecule_name);

// Throws Error naming the path and the reason; never leaves the .tmp behind.
void write_text_atomic(const fs::path& path, std::string_view text);
void write_json_atomic(const fs::path& path, const Json& data);

// Never throws: a missing, unreadable or invalid file gives the default, and
// so does a file of another shape than a default object or array.
Json read_json_safe(const fs::path& path, Json default_value = nullptr);

// Creates the parent folder; appends "[<now>] <message>\n" and flushes.
void append_log(const fs::path& path, std::string_view message);

std::string read_text_file(const fs::path& path);  // throws Error

}  // namespace bx
