#pragma once
// The job monitor and results view under the computation page: it reads
// only the run folder of the session's latest job.
#include "core/files.h"
#include "core/json.h"

#include <string>

namespace bx::ui {
class Container;
class Page;
}  // namespace bx::ui

namespace bx::results {

// Draws the monitor (a fragment re-running every second while the job runs)
// and the closing caption.
void render_monitor_and_results(ui::Page& st);

// The last `max_lines` lines of a text file, read from its end so that a huge
// log costs no more than its tail; undecodable bytes replaced. nullopt when
// the file cannot be read.
std::optional<std::string> read_log_tail(const fs::path& path, size_t max_lines = 120);

// One row of the summary table of a result record.
Json summary_row(const Json& result);
// The 32 parameter rows of a result record.
Json parameter_rows(const Json& result);

// Zips the folder into `zip_path` (entries relative to the folder); throws Error.
void zip_folder(const fs::path& folder, const fs::path& zip_path);

// Frontier-orbital view of a result: table, row selection, isovalue slider, cube download.
void render_frontier_orbital_selector(ui::Page& st, ui::Container& c, const Json& result, const std::string& key_prefix,
                                      const fs::path& result_folder = {});

}  // namespace bx::results
