#pragma once
// Background jobs: one worker thread per job runs its molecules one after
// another and records everything in the run folder, the only thing pages
// read back.
//
// Threads: start_background_job() runs on a page thread and returns at once;
// the worker owns its run folder. The stop flag is the only shared object:
// pages set it, the worker and the engines read it.
#include "core/files.h"
#include "core/json.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bx {

struct EngineCall {
    const Json& spec;
    const Json& config;
    const fs::path& molecule_folder;
    const std::atomic<bool>& stop;
    const fs::path& progress_log;
};
using EngineFn = std::function<Json(const EngineCall&)>;

// What a job needs from the layers below. One instance per job, so an engine
// may keep per-job state (a helper process) inside its closure; it ends with
// the job.
struct JobServices {
    std::map<std::string, EngineFn> engines;  // by program_zv
    std::function<void(Json& result)> enrich;
    // Adsorption summary of the run; nullopt for jobs without adsorption_study.
    std::function<std::optional<Json>(const fs::path& run_folder, const Json& config, const Json& results,
                                      bool stopped)>
        adsorption_summary;
    std::function<fs::path()> find_mopac;  // empty path: not installed
    // XYZ text of an adsorption input's MOL block, or nullopt when it cannot be read.
    std::function<std::optional<std::string>(const std::string& molblock, const std::string& name)>
        adsorption_input_xyz;
};

// The engines and helpers this build has.
JobServices default_job_services();

// The worker body; never throws. Writes status.json last on every path.
void job_worker(const fs::path& run_folder, const Json& specs, const Json& config, const std::atomic<bool>& stop,
                JobServices services);

// A started job as a session holds it.
class JobHandle {
public:
    bool running() const { return state_ && !state_->finished.load(); }
    void request_stop() const {
        if (state_) state_->stop.store(true);
    }
    const fs::path& run_folder() const { return run_folder_; }

private:
    friend JobHandle start_background_job(const Json&, const Json&, JobServices);
    friend bool stop_all_jobs(std::chrono::milliseconds);

public:
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
    };

private:
    std::shared_ptr<State> state_;
    fs::path run_folder_;
};

// Creates the run folder with config.json and input_manifest.json, starts
// the worker thread "zv-job-{run id}" and returns at once.
JobHandle start_background_job(const Json& specs, const Json& config, JobServices services = default_job_services());

// Asks every job of this process to stop and waits up to `grace` for them to
// write their final status (their engine processes end with them). Returns
// true when all ended. Used when the UI server shuts down.
bool stop_all_jobs(std::chrono::milliseconds grace);

// A status record names its owning process; a "running" status whose owner
// is gone belongs to a job that will never finish.
bool status_owner_alive(const Json& status);

}  // namespace bx
