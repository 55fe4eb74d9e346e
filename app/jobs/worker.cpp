/*
 * Runs a job's molecules one by one on the calling thread, records everything in the run folder,
 * and keeps a process-wide list of started jobs. Worker::run wraps body. For each spec, body
 * writes the input files, calls the engine named by program_zv through JobServices, and rewrites
 * results.json and status.json. A failure inside one molecule becomes an error entry and the loop
 * goes on; a stop or any other escaping exception ends the job in end_stopped or end_fatal.
 * start_background_job writes config.json and input_manifest.json, registers a shared State and
 * starts a detached thread that calls job_worker. The State's stop and finished flags are what
 * pages and stop_all_jobs share with the thread.
 */
#include "worker.h"

#include "core/catalogs.h"
#include "core/errors.h"
#include "core/records.h"

#include <algorithm>
#include <cxxabi.h>
#include <mutex>
#include <fstream>
#include <sstream>
#include <pthread.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace bx {
namespace {

// "<boot id>:<start ticks>" of a process, empty when it is gone.
std::string process_identity(pid_t pid) {
    // A process that has ended has no /proc entry, so the stream fails, getline fails and the
    // identity is empty.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return "";
    // Field 22 (starttime) counts from the field after the command's ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) return "";
    // Skipping ") " makes the first word of rest field 3 (the process state).
    std::string rest = text.substr(close + 2), field;
    std::istringstream fields(rest);
    // Reads fields 3 through 22 in turn, so afterwards field holds field 22, the start time in
    // clock ticks; a short line leaves the last field that was read.
    for (int i = 3; i <= 22 && fields >> field; ++i) {}
    // The boot id keeps the identity apart across reboots, where pids and tick counts start again;
    // a reused pid after a restart gets a different start time, so the pair no longer matches.
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string boot_id;
    std::getline(boot, boot_id);
    return boot_id + ":" + field;
}

// Demangles the dynamic type with __cxa_demangle; status 0 means success, otherwise the raw
// mangled name is used. std::free of a null result does nothing.
std::string type_name(const std::exception& e) {
    int status = 0;
    const char* raw = typeid(e).name();
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : raw;
    std::free(demangled);
    return name;
}

// Builds a short pseudo-traceback: a header line, the indented place name, then "Type: message".
std::string trace_of(const std::exception& e, const std::string& where) {
    return "Traceback (C++):\n  " + where + "\n" + type_name(e) + ": " + e.what();
}

// The shape of each entry in the errors array of results.json; the monitor reads these same three
// keys back.
Json error_entry(const std::string& name, const std::string& message, const std::string& trace) {
    return Json{{"name", name}, {"error", message}, {"traceback", trace}};
}

// Falls back both when the key is missing and when its value is not a string, e.g. a numeric
// project_name gives the fallback.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// One Worker per job. specs_, config_ and stop_ are held by reference, so the caller must keep
// them alive until run() returns; job_worker runs it synchronously.
class Worker {
public:
    Worker(const fs::path& run, const Json& specs, const Json& config, const std::atomic<bool>& stop,
           JobServices services)
        : run_(run), specs_(specs), config_(config), stop_(stop), services_(std::move(services)),
          progress_(run / "progress.log"), errors_log_(run / "error.log"), total_(specs.size()) {}

    // Every path through here ends by writing status.json: body writes it at the end, and each
    // handler ends in end_stopped or end_fatal. A StopRequested ends the job as "stopped";
    // anything else ends it as "failed".
    void run() {
        try {
            body();
        } catch (const StopRequested& e) {
            end_stopped(e.what());
        } catch (const std::exception& e) {
            end_fatal(e.what(), trace_of(e, "job_worker"));
        } catch (...) {
            end_fatal("unknown error", "Traceback (C++):\n  job_worker\nunknown exception");
        }
    }

private:
    void body() {
        append_log(progress_, "Job dimulai. Project=" + config_text(config_, "project_name"));
        append_log(progress_, "CPU threads=" + config_text(config_, "threads") + "; GPU=" +
                                  config_text(config_, "use_gpu") + "; GPU Threads=" +
                                  config_text(config_, "gpu_threads"));
        write_status("running", "Menyiapkan perhitungan...", 0);
        // The project slug becomes part of the second input file name of every molecule.
        const std::string project = safe_slug(text_or(config_, "project_name", "ZV_Project"));
        // Adsorption mode depends only on the key being present, whatever its value is.
        const bool adsorption = config_.contains("adsorption_study");

        for (size_t i = 1; i <= total_; ++i) {
            // The loop checks the flag only between molecules. Engines get the same flag through
            // EngineCall and can stop mid-calculation.
            if (stop_.load()) throw StopRequested("Perhitungan dihentikan oleh pengguna.");
            // i is 1-based for folder names and log lines, so the spec is at i - 1.
            const Json& spec = specs_[i - 1];
            const std::string name = text_or(spec, "name", "molecule");
            const std::string slug = safe_slug(name);
            fs::path folder = run_ / molecule_folder_name(i, name);
            fs::create_directories(folder);

            std::string molblock = text_or(spec, "molblock", "");
            // The MOL block is written twice: as slug_input.mol here and as
            // project__slug_input.mol below.
            write_text_atomic(folder / (slug + "_input.mol"), molblock + "\n");
            if (adsorption) {
                std::optional<std::string> xyz;
                if (services_.adsorption_input_xyz) xyz = services_.adsorption_input_xyz(molblock, name);
                // This throw happens in body, outside run_molecule's handlers, so an unreadable
                // adsorption input ends the whole job through end_fatal instead of failing one
                // molecule. It also throws when no adsorption_input_xyz service is set.
                if (!xyz) throw Error("Input adsorpsi " + name + " tidak dapat dibaca sebagai MOL.");
                write_text_atomic(folder / (slug + "_input.xyz"), *xyz);
            }
            write_text_atomic(folder / (project + "__" + slug + "_input.mol"), molblock + "\n");

            // A config without basis shows an empty basis in the status message.
            std::string basis = config_.contains("basis") ? config_text(config_, "basis") : "";
            // current counts finished molecules: i - 1 while molecule i runs, and i once it is
            // done.
            write_status("running", "Menghitung " + name + ": " + config_text(config_, "method") + " / " + basis,
                         i - 1);
            append_log(progress_, "===== MOLEKUL " + std::to_string(i) + "/" + std::to_string(total_) + ": " + name +
                                      " =====");
            run_molecule(spec, name, folder);
            // results.json is rewritten after every molecule, successful or not, so the monitor
            // shows partial results while the job is still running.
            write_results();
            write_status("running", "Selesai " + name, i);
        }

        write_summary_log(run_, config_, results_, errors_, false);
        auto adsorption_outcome = summarize_adsorption(false);
        write_results();
        // The job counts as complete when at least one molecule succeeded and any adsorption
        // summary reports "complete". Failed molecules alone do not prevent it: for example 3
        // specs with 1 error and no adsorption give "completed".
        bool complete = !results_.empty() &&
                        (!adsorption_outcome || text_or(*adsorption_outcome, "status", "") == "complete");
        if (complete) write_status("completed", "Perhitungan selesai.", total_);
        else write_status("failed", "Perhitungan belum lengkap; periksa error.log dan ringkasan adsorpsi.", total_);
        append_log(progress_, "Job selesai.");
    }

    // Failures stay inside one molecule: each is recorded as an error entry and the loop goes on.
    // StopRequested is rethrown so that it reaches run() and ends the job.
    void run_molecule(const Json& spec, const std::string& name, const fs::path& folder) {
        try {
            Json result = call_engine(spec, folder);
            // Enrichment runs before the push, so the stored result and the saved files both carry
            // the enriched fields.
            if (services_.enrich) services_.enrich(result);
            results_.push_back(result);
            // This runs after the push, so if saving throws, the result stays in results_ and an
            // error entry for the same molecule is added as well.
            save_result_files(result, folder);
            // MOPAC heat-of-formation results log ΔHf in kcal/mol; all others log the final energy
            // in Hartree, with "None" when it is missing.
            if (text_or(result, "energy_kind", "") == "mopac_heat_of_formation") {
                std::string hof = result.contains("mopac_heat_of_formation_kcal_mol")
                                      ? json_str(result["mopac_heat_of_formation_kcal_mol"])
                                      : "None";
                append_log(progress_, "Selesai: " + name + "; \u0394Hf(MOPAC) = " + hof + " kcal/mol");
            } else {
                std::string e = result.contains("energy_final_h") ? json_str(result["energy_final_h"]) : "None";
                append_log(progress_, "Selesai: " + name + "; E = " + e + " Eh");
            }
        } catch (const StopRequested&) {
            throw;
        } catch (const std::exception& e) {
            record_error(name, e.what(), trace_of(e, "molecule " + name));
        } catch (...) {
            record_error(name, "unknown error", "Traceback (C++):\n  molecule " + name + "\nunknown exception");
        }
    }

    // An unknown or missing program_zv throws here, which run_molecule records as an error for
    // each molecule in turn.
    Json call_engine(const Json& spec, const fs::path& folder) {
        std::string program = text_or(config_, "program_zv", "");
        auto engine = services_.engines.find(program);
        if (engine == services_.engines.end()) throw Error("Program ZV tidak dikenal: " + program);
        EngineCall call{spec, config_, folder, stop_, progress_};
        // Only "PySCF Semiempirical" gets the fallback path; other programs pass their exceptions
        // straight to run_molecule.
        if (program != "PySCF Semiempirical") return engine->second(call);
        try {
            return engine->second(call);
        } catch (const SemiempiricalSCFConvergenceError& e) {
            return mopac_fallback(spec, folder, e.what());
        }
    }

    // Retries one molecule with the "MOPAC CLI" engine. It needs all three of a MOPAC executable,
    // a method in MOPAC_METHODS and a registered MOPAC engine; otherwise it throws the original
    // message with an explanation added.
    Json mopac_fallback(const Json& spec, const fs::path& folder, const std::string& error) {
        std::string method = text_or(config_, "method", "");
        fs::path mopac = services_.find_mopac ? services_.find_mopac() : fs::path();
        auto engine = services_.engines.find("MOPAC CLI");
        if (mopac.empty() || !contains(MOPAC_METHODS, method) || engine == services_.engines.end())
            throw Error(error + " Fallback otomatis MOPAC tidak tersedia (executable MOPAC tidak ditemukan atau "
                                "metode tidak didukung MOPAC).");
        append_log(progress_, "PySCF Semiempirical " + method + " gagal konvergen setelah recovery: " + error +
                                  ". Fallback otomatis ke MOPAC CLI (" + mopac.string() + ") dengan metode " + method +
                                  ".");
        // A copy, so config_ stays unchanged and the next molecule tries PySCF again first.
        Json config = config_;
        config["program_zv"] = "MOPAC CLI";
        EngineCall call{spec, config, folder, stop_, progress_};
        Json result = engine->second(call);
        result["requested_program_zv"] = "PySCF Semiempirical";
        result["automatic_backend_fallback"] = true;
        result["pyscf_semiempirical_error"] = error;
        // The fallback note is placed before any note the MOPAC engine set itself.
        result["backend_note"] =
            "Automatic fallback: PySCF Semiempirical gagal konvergen setelah SCF recovery; job diulang dengan MOPAC "
            "CLI menggunakan Hamiltonian/metode yang sama. " +
            text_or(result, "backend_note", "");
        return result;
    }

    // Adds an entry to errors_ and writes the message and trace to both logs.
    void record_error(const std::string& name, const std::string& message, const std::string& trace) {
        errors_.push_back(error_entry(name, message, trace));
        std::string line = "ERROR " + name + ": " + message + "\n" + trace;
        log_both(line);
    }

    // Each log is written on its own, so a failure to write one does not stop the other from being
    // written.
    void log_both(const std::string& line) {
        for (const auto& path : {progress_, errors_log_}) {
            try {
                append_log(path, line);
            } catch (const std::exception&) {
                // The error entry in results.json still carries it.
            }
        }
    }

    // Returns nullopt when the job has no adsorption_summary service.
    std::optional<Json> summarize_adsorption(bool stopped) {
        if (!services_.adsorption_summary) return std::nullopt;
        return services_.adsorption_summary(run_, config_, results_, stopped);
    }

    // Rewrites the whole results and errors arrays on every call, never appending, so the file
    // always holds the full current state.
    void write_results() { write_json_atomic(run_ / "results.json", Json{{"results", results_}, {"errors", errors_}}); }

    void write_status(const std::string& state, const std::string& message, size_t current) {
        // Computed once per process, because every job in the process has the same owner.
        // status_owner_alive later compares it against the live /proc data.
        static const std::string owner = process_identity(::getpid());
        Json status = {{"state", state},         {"message", message},          {"current", current},
                       {"total", total_},        {"time", now_text()},          {"owner_pid", ::getpid()},
                       {"owner_started", owner}};
        write_json_atomic(run_ / "status.json", status);
    }

    // current is set to the number of successful results. If any of these writes throws, end_fatal
    // runs instead and the status becomes "failed".
    void end_stopped(const std::string& message) {
        try {
            append_log(progress_, message);
            write_summary_log(run_, config_, results_, errors_, true);
            summarize_adsorption(true);
            write_results();
            write_status("stopped", message, results_.size());
        } catch (const std::exception& e) {
            end_fatal(e.what(), trace_of(e, "stop"));
        }
    }

    // Each write is tried on its own so that one failing write does not keep
    // the others, and the final status, from being attempted.
    void end_fatal(const std::string& message, const std::string& trace) {
        // The log is written first, so the message is kept even if the later JSON writes fail.
        log_both("FATAL: " + message + "\n" + trace);
        // "JOB" marks a job-level failure, as opposed to the per-molecule entries that carry a
        // molecule name.
        errors_.push_back(error_entry("JOB", message, trace));
        auto attempt = [&](auto&& fn) {
            try {
                fn();
            } catch (const std::exception&) {
            }
        };
        attempt([&] { write_summary_log(run_, config_, results_, errors_, false); });
        attempt([&] { summarize_adsorption(false); });
        attempt([&] { write_results(); });
        attempt([&] { write_status("failed", "Fatal: " + message, results_.size()); });
    }

    fs::path run_;
    const Json& specs_;
    const Json& config_;
    const std::atomic<bool>& stop_;
    JobServices services_;
    fs::path progress_, errors_log_;
    size_t total_;
    Json results_ = Json::array();
    Json errors_ = Json::array();
};

}  // namespace

// Runs the job on the calling thread and returns only once the final status has been written.
void job_worker(const fs::path& run_folder, const Json& specs, const Json& config, const std::atomic<bool>& stop,
                JobServices services) {
    Worker(run_folder, specs, config, stop, std::move(services)).run();
}

namespace {

// Jobs of this process, so that a shutdown can stop them all.
std::mutex& jobs_mutex() {
    // A function-local static is built on first use, so the registry works no matter when the
    // first job starts.
    static std::mutex m;
    return m;
}
// Holds weak pointers, so the registry never keeps a finished job's State alive; expired entries
// are pruned whenever a job starts.
std::vector<std::weak_ptr<JobHandle::State>>& live_jobs() {
    static std::vector<std::weak_ptr<JobHandle::State>> jobs;
    return jobs;
}

}  // namespace

// Takes a snapshot of the unfinished jobs under the lock, then sets the flags and waits outside
// it, so new jobs can still register meanwhile. All jobs share one deadline, polled every 20 ms.
// With no running jobs it returns true at once.
bool stop_all_jobs(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<JobHandle::State>> running;
    {
        std::lock_guard lock(jobs_mutex());
        for (auto& weak : live_jobs())
            if (auto job = weak.lock(); job && !job->finished.load()) running.push_back(job);
    }
    for (auto& job : running) job->stop.store(true);
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& job : running) {
        while (!job->finished.load()) {
            // Returns false on the first job still running at the deadline; the jobs that follow
            // are not waited for.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

// Both JSON files are written before the thread starts, so a page can read them as soon as this
// returns.
JobHandle start_background_job(const Json& specs, const Json& config, JobServices services) {
    std::string run_id = make_run_id(text_or(config, "project_name", "ZV_Project"));
    fs::path run = runs_dir() / run_id;
    fs::create_directories(run);
    write_json_atomic(run / "config.json", config);
    Json manifest = Json::array();
    for (const auto& spec : specs) {
        Json entry = Json::object();
        // The manifest keeps only these identifying keys of each spec; keys a spec lacks are left
        // out of its entry.
        for (const char* key : {"name", "source", "formula", "smiles", "inchi", "inchikey", "mw", "charge",
                                "multiplicity"})
            if (spec.contains(key)) entry[key] = spec[key];
        manifest.push_back(entry);
    }
    write_json_atomic(run / "input_manifest.json", manifest);

    JobHandle handle;
    handle.state_ = std::make_shared<JobHandle::State>();
    handle.run_folder_ = run;
    // The handle and the thread each hold the State, so the flags stay valid until both are gone.
    auto state = handle.state_;
    {
        std::lock_guard lock(jobs_mutex());
        auto& jobs = live_jobs();
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const auto& w) { return w.expired(); }), jobs.end());
        jobs.push_back(state);
    }
    // specs and config are copied into the lambda because Worker keeps references to them; the
    // caller's objects may be gone long before the job ends.
    std::thread([state, run, run_id, specs, config, services = std::move(services)]() mutable {
        // Linux limits thread names to 16 bytes including the terminator, so the name is cut to 15
        // characters.
        std::string thread_name = ("zv-job-" + run_id).substr(0, 15);
        pthread_setname_np(pthread_self(), thread_name.c_str());
        job_worker(run, specs, config, state->stop, std::move(services));
        // Set only after job_worker returns, so by then the final status.json has already been
        // written; stop_all_jobs and JobHandle::running rely on this.
        state->finished.store(true);
    }).detach();
    return handle;
}

// Returns false for a record without an integer owner_pid or with an empty owner_started.
// Otherwise the owner counts as alive only if the current identity of that pid matches the
// recorded boot id and start time exactly.
bool status_owner_alive(const Json& status) {
    if (!status.is_object() || !status.contains("owner_pid") || !status["owner_pid"].is_number_integer()) return false;
    std::string want = text_or(status, "owner_started", "");
    return !want.empty() && process_identity(status["owner_pid"].get<pid_t>()) == want;
}

}  // namespace bx
