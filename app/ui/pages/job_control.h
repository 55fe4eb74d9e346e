#pragma once
// The session's side of job control: which job this browser session started,
// whether it still runs, and the stop request.
#include "core/json.h"
#include "jobs/worker.h"

namespace bx::ui {
class SessionState;
}

namespace bx::pages {

inline constexpr const char* DEFAULT_VIEW = "\u269b\ufe0f Komputasi";

// Sets the job-control session keys to their defaults where missing.
void init_state(ui::SessionState& state);
bool is_job_running(ui::SessionState& state);
// Starts the job and records it (worker_thread, worker_stop_event,
// current_run_dir, last_run_dir) in the session; returns at once.
void start_background_job(ui::SessionState& state, const Json& specs, const Json& config);
void request_stop(ui::SessionState& state);

}  // namespace bx::pages
