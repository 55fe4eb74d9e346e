#include "ui/pages/job_control.h"

#include "ui/toolkit/toolkit.h"

namespace bx::pages {

void init_state(ui::SessionState& state) {
    // worker_thread and worker_stop_event are one JobHandle object here: the
    // handle owns both the worker's liveness and its stop flag.
    for (const char* key : {"current_run_dir", "last_run_dir", "_active_utility_dialog"})
        if (!state.contains(key)) state.set(key, nullptr);
    if (!state.contains("main_view")) state.set("main_view", DEFAULT_VIEW);
}

bool is_job_running(ui::SessionState& state) {
    const JobHandle* job = state.object<JobHandle>("worker_thread");
    return job && job->running();
}

void start_background_job(ui::SessionState& state, const Json& specs, const Json& config) {
    JobHandle job = bx::start_background_job(specs, config);
    state.set("current_run_dir", job.run_folder().string());
    state.set("last_run_dir", job.run_folder().string());
    state.set_object("worker_thread", std::move(job));
}

void request_stop(ui::SessionState& state) {
    if (const JobHandle* job = state.object<JobHandle>("worker_thread")) job->request_stop();
}

}  // namespace bx::pages
