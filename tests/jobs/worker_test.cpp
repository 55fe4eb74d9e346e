/*
 * Drives job_worker with fake engines supplied through JobServices, so each outcome is set by the
 * test rather than by a real calculation. spec builds a minimal molecule spec, config names the
 * program whose engine is used, and fake_result returns a result echoing the call's name, project
 * and program. JobRun runs a job synchronously in its own temporary folder, then loads
 * status.json, results.json and the progress, error and summary logs. The tests cover completion
 * and log order, per-molecule failures, stopping, semiempirical fallback to MOPAC, fatal errors,
 * adsorption studies, background jobs and shutdown.
 */
#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "jobs/worker.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace bx;
using bx::testing::TempDir;

namespace {

// The MOL block's counts line declares zero atoms and zero bonds.
Json spec(const std::string& name) {
    return Json{{"name", name},   {"source", "SMILES"}, {"molblock", name + "\n  mol\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END"},
                {"formula", "X"}, {"smiles", "X"},      {"inchi", ""},
                {"inchikey", ""}, {"mw", 1.0},          {"charge", 0},
                {"multiplicity", 1}};
}

Json specs(std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* n : names) out.push_back(spec(n));
    return out;
}

// The program name selects the entry in JobServices::engines that runs each molecule.
Json config(const std::string& program = "Fake") {
    return Json{{"project_name", "Uji Job"}, {"program_zv", program}, {"method", "AM1"}, {"basis", "STO-3G"},
                {"job", "Single Point"},     {"threads", 2},          {"use_gpu", false}, {"gpu_threads", 0}};
}

// Echoes name, project and program from the call, so tests can tell which engine produced a
// result.
Json fake_result(const EngineCall& call, double energy) {
    return Json{{"name", call.spec["name"]}, {"project_name", call.config["project_name"]},
                {"backend", call.config["program_zv"]}, {"formula", "X"},
                {"energy_final_h", energy},  {"energy", energy_units(energy)}, {"backend_note", "engine note"}};
}

// Owns its TempDir, so the run files stay on disk until the test ends.
struct JobRun {
    TempDir dir;
    Json status, results;
    std::string progress, errors, summary;
    // Missing log files read as empty strings, and the JSON files go through read_json_safe.
    void read() {
        status = read_json_safe(dir.path / "status.json");
        results = read_json_safe(dir.path / "results.json");
        progress = fs::exists(dir.path / "progress.log") ? read_text_file(dir.path / "progress.log") : "";
        errors = fs::exists(dir.path / "error.log") ? read_text_file(dir.path / "error.log") : "";
        summary = fs::exists(dir.path / "summary.log") ? read_text_file(dir.path / "summary.log") : "";
    }
    // Runs the whole job on the calling thread before reading its files.
    void go(const Json& s, const Json& c, JobServices services, const std::atomic<bool>& stop) {
        job_worker(dir.path, s, c, stop, std::move(services));
        read();
    }
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

}  // namespace

TEST(Worker, CompletedJobWritesEverythingInOrder) {
    JobRun run;
    std::atomic<bool> stop{false};
    std::vector<size_t> current_seen;
    JobServices s;
    s.engines["Fake"] = [&](const EngineCall& call) {
        // Reads status.json from inside the engine. current must be 0 for the first molecule and 1
        // for the second, so the status is written before each engine call with the count of
        // finished molecules.
        current_seen.push_back(read_json_safe(run.dir.path / "status.json")["current"].get<size_t>());
        // The input MOL file must already be in the molecule folder when the engine runs.
        EXPECT_TRUE(fs::exists(call.molecule_folder / (safe_slug(call.spec["name"].get<std::string>()) + "_input.mol")));
        return fake_result(call, -1.25);
    };
    // The enrich hook must have run on each stored result.
    s.enrich = [](Json& r) { r["enriched"] = true; };
    run.go(specs({"Water", "Acetic acid"}), config(), s, stop);

    EXPECT_EQ(current_seen, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(run.status["state"], "completed");
    EXPECT_EQ(run.status["message"], "Perhitungan selesai.");
    EXPECT_EQ(run.status["current"], 2);
    EXPECT_EQ(run.status["total"], 2);
    EXPECT_TRUE(status_owner_alive(run.status));
    ASSERT_EQ(run.results["results"].size(), 2u);
    EXPECT_EQ(run.results["results"][1]["enriched"], true);
    EXPECT_TRUE(run.results["errors"].empty());
    // The space in "Acetic acid" becomes an underscore in folder and file names, and the
    // project-prefixed MOL copy uses a double underscore.
    EXPECT_TRUE(fs::exists(run.dir.path / "02_Acetic_acid" / "Acetic_acid_final.xyz"));
    EXPECT_TRUE(fs::exists(run.dir.path / "02_Acetic_acid" / "Uji_Job__Acetic_acid_input.mol"));
    // No error.log is written when no molecule fails.
    EXPECT_FALSE(fs::exists(run.dir.path / "error.log"));
    EXPECT_TRUE(has(run.summary, "Stopped by user: False"));

    const char* order[] = {"Job dimulai. Project=Uji Job", "CPU threads=2; GPU=False; GPU Threads=0",
                           "===== MOLEKUL 1/2: Water =====", "Selesai: Water; E = -1.25 Eh",
                           "===== MOLEKUL 2/2: Acetic acid =====", "Selesai: Acetic acid; E = -1.25 Eh", "Job selesai."};
    // Each line is searched from the previous match, so the progress log must hold them in this
    // order.
    size_t pos = 0;
    for (const char* line : order) {
        size_t at = run.progress.find(line, pos);
        ASSERT_NE(at, std::string::npos) << line << "\n" << run.progress;
        pos = at;
    }
}

TEST(Worker, FailuresAreRecordedPerMolecule) {
    struct Case {
        const char* what;
        std::function<Json(const EngineCall&)> engine;
        std::string program;
        std::string message;
    };
    // The three failure sources: a program with no registered engine, a bx Error and a plain std
    // exception. Each message must be recorded verbatim.
    const Case cases[] = {
        {"unknown program", nullptr, "Gaussian CLI", "Program ZV tidak dikenal: Gaussian CLI"},
        {"bx error", [](const EngineCall&) -> Json { throw Error("SCF tidak konvergen."); }, "Fake",
         "SCF tidak konvergen."},
        {"std exception", [](const EngineCall&) -> Json { throw std::out_of_range("vector index"); }, "Fake",
         "vector index"},
    };
    for (const auto& c : cases) {
        JobRun run;
        std::atomic<bool> stop{false};
        JobServices s;
        // Leaving the engine map empty makes the program name unknown.
        if (c.engine) s.engines["Fake"] = c.engine;
        run.go(specs({"A", "B"}), config(c.program), s, stop);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run.status["state"], "failed");
        EXPECT_EQ(run.status["message"], "Perhitungan belum lengkap; periksa error.log dan ringkasan adsorpsi.");
        ASSERT_EQ(run.results["errors"].size(), 2u);
        EXPECT_EQ(run.results["errors"][1]["name"], "B");
        EXPECT_EQ(run.results["errors"][1]["error"], c.message);
        // Every error entry must carry a non-empty traceback.
        EXPECT_FALSE(run.results["errors"][1]["traceback"].get<std::string>().empty());
        // Both molecules fail; A's line is checked in error.log and B's in progress.log.
        EXPECT_TRUE(has(run.errors, "ERROR A: " + c.message + "\n"));
        EXPECT_TRUE(has(run.progress, "ERROR B: " + c.message + "\n"));
        EXPECT_TRUE(has(run.summary, "ERRORS\n"));
        EXPECT_TRUE(fs::exists(run.dir.path / "01_A" / "A_input.mol"));  // input files stay
    }
}

TEST(Worker, OneBadMoleculeDoesNotStopTheJob) {
    JobRun run;
    std::atomic<bool> stop{false};
    JobServices s;
    s.engines["Fake"] = [](const EngineCall& call) {
        if (call.spec["name"] == "Bad") throw Error("rusak");
        return fake_result(call, -2.0);
    };
    run.go(specs({"Good", "Bad", "Fine"}), config(), s, stop);
    // Two successes out of three leave the job completed, with the failure listed only under
    // errors.
    EXPECT_EQ(run.status["state"], "completed");
    EXPECT_EQ(run.results["results"].size(), 2u);
    EXPECT_EQ(run.results["errors"].size(), 1u);
}

TEST(Worker, StopBetweenMoleculesAndInsideEngine) {
    // Between molecules: the engine of molecule 1 asks to stop.
    {
        JobRun run;
        std::atomic<bool> stop{false};
        JobServices s;
        // The engine finishes molecule One normally but sets stop on its way out, so the worker
        // must stop before creating the folder for Two.
        s.engines["Fake"] = [&](const EngineCall& call) {
            stop = true;
            return fake_result(call, -1.0);
        };
        run.go(specs({"One", "Two", "Three"}), config(), s, stop);
        EXPECT_EQ(run.status["state"], "stopped");
        EXPECT_EQ(run.status["message"], "Perhitungan dihentikan oleh pengguna.");
        EXPECT_EQ(run.status["current"], 1);
        EXPECT_FALSE(fs::exists(run.dir.path / "02_Two"));
        EXPECT_TRUE(has(run.summary, "Stopped by user: True"));
        EXPECT_EQ(run.results["results"].size(), 1u);
    }
    // Inside the engine of the second of three molecules.
    {
        JobRun run;
        std::atomic<bool> stop{false};
        JobServices s;
        s.engines["Fake"] = [&](const EngineCall& call) {
            // StopRequested counts as a stop, not an error: errors stay empty, its message becomes
            // the status message, and current stays at 1.
            if (call.spec["name"] == "Two") throw StopRequested("Proses eksternal dihentikan oleh pengguna.");
            return fake_result(call, -1.0);
        };
        run.go(specs({"One", "Two", "Three"}), config(), s, stop);
        EXPECT_EQ(run.status["state"], "stopped");
        EXPECT_EQ(run.status["message"], "Proses eksternal dihentikan oleh pengguna.");
        EXPECT_EQ(run.status["current"], 1);
        EXPECT_EQ(run.results["results"].size(), 1u);
        EXPECT_TRUE(run.results["errors"].empty());
        EXPECT_FALSE(fs::exists(run.dir.path / "03_Three"));
        // The stop message is logged after a bracketed prefix.
        EXPECT_TRUE(has(run.progress, "] Proses eksternal dihentikan oleh pengguna.\n"));
    }
}

TEST(Worker, SemiempiricalFallbackToMopac) {
    struct Case {
        const char* method;
        bool mopac_installed;
        bool falls_back;
    };
    // AM1 with MOPAC found falls back, MINDO/3 does not even with MOPAC found, and AM1 without
    // MOPAC does not.
    const Case cases[] = {{"AM1", true, true}, {"MINDO/3", true, false}, {"AM1", false, false}};
    for (const auto& c : cases) {
        JobRun run;
        std::atomic<bool> stop{false};
        JobServices s;
        s.engines["PySCF Semiempirical"] = [](const EngineCall&) -> Json {
            throw SemiempiricalSCFConvergenceError("SCF AM1 tidak konvergen.");
        };
        s.engines["MOPAC CLI"] = [](const EngineCall& call) { return fake_result(call, -0.5); };
        // An empty path stands for no MOPAC executable being found.
        s.find_mopac = [&] { return c.mopac_installed ? fs::path("/opt/mopac/bin/mopac") : fs::path(); };
        Json cfg = config("PySCF Semiempirical");
        cfg["method"] = c.method;
        run.go(specs({"M"}), cfg, s, stop);
        SCOPED_TRACE(std::string(c.method) + (c.mopac_installed ? " with MOPAC" : " without MOPAC"));
        if (c.falls_back) {
            ASSERT_EQ(run.results["results"].size(), 1u);
            const Json& r = run.results["results"][0];
            EXPECT_EQ(r["backend"], "MOPAC CLI");
            // The fallback result records the requested program and the semiempirical error, and
            // the engine's own note is appended after the fallback note.
            EXPECT_EQ(r["requested_program_zv"], "PySCF Semiempirical");
            EXPECT_EQ(r["automatic_backend_fallback"], true);
            EXPECT_EQ(r["pyscf_semiempirical_error"], "SCF AM1 tidak konvergen.");
            EXPECT_TRUE(r["backend_note"].get<std::string>().starts_with("Automatic fallback: PySCF Semiempirical"));
            EXPECT_TRUE(r["backend_note"].get<std::string>().ends_with(" engine note"));
            EXPECT_TRUE(has(run.progress, "Fallback otomatis ke MOPAC CLI (/opt/mopac/bin/mopac) dengan metode AM1."));
        } else {
            ASSERT_EQ(run.results["errors"].size(), 1u);
            // Without a fallback, the original message gets an explanation appended.
            EXPECT_EQ(run.results["errors"][0]["error"],
                      "SCF AM1 tidak konvergen. Fallback otomatis MOPAC tidak tersedia (executable MOPAC tidak "
                      "ditemukan atau metode tidak didukung MOPAC).");
        }
    }
}

TEST(Worker, FatalErrorsEndTheJobFailed) {
    // results.json cannot be replaced (a folder sits in its place).
    {
        JobRun run;
        std::atomic<bool> stop{false};
        // A folder named results.json makes writing results fail once the first molecule is done.
        // The job then ends failed with current at 1.
        fs::create_directories(run.dir.path / "results.json" / "blocker");
        JobServices s;
        s.engines["Fake"] = [](const EngineCall& call) { return fake_result(call, -1.0); };
        run.go(specs({"A", "B"}), config(), s, stop);
        EXPECT_EQ(run.status["state"], "failed");
        EXPECT_TRUE(run.status["message"].get<std::string>().starts_with("Fatal: Gagal menulis ")) << run.status;
        EXPECT_EQ(run.status["current"], 1);
        EXPECT_TRUE(has(run.errors, "FATAL: Gagal menulis "));
        EXPECT_TRUE(has(run.summary, "JOB: Gagal menulis "));
        // No status temp file may be left behind after the failure.
        EXPECT_FALSE(fs::exists(run.dir.path / "status.json.tmp"));
    }
    // An adsorption input that is not a MOL block fails the whole job.
    {
        JobRun run;
        std::atomic<bool> stop{false};
        JobServices s;
        s.engines["Fake"] = [](const EngineCall& call) { return fake_result(call, -1.0); };
        // The hook returns no XYZ text, which fails the whole job with a "JOB" error entry.
        s.adsorption_input_xyz = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
        Json cfg = config();
        // Any adsorption_study object in the config switches the adsorption path on.
        cfg["adsorption_study"] = Json::object();
        run.go(specs({"Slab"}), cfg, s, stop);
        EXPECT_EQ(run.status["state"], "failed");
        EXPECT_EQ(run.status["message"], "Fatal: Input adsorpsi Slab tidak dapat dibaca sebagai MOL.");
        EXPECT_EQ(run.results["errors"][0]["name"], "JOB");
    }
}

TEST(Worker, IncompleteAdsorptionSummaryFailsTheJob) {
    JobRun run;
    std::atomic<bool> stop{false};
    JobServices s;
    s.engines["Fake"] = [](const EngineCall& call) { return fake_result(call, -1.0); };
    s.adsorption_input_xyz = [](const std::string&, const std::string& name) {
        // Returns XYZ text tagged with the molecule name; the worker must write it unchanged into
        // that molecule's folder.
        return std::optional<std::string>("1\n" + name + " | ZV adsorption input\nH 0 0 0\n");
    };
    bool summary_stopped = true;
    // Records the stopped flag it is given, which must be false because nothing stopped the job.
    s.adsorption_summary = [&](const fs::path&, const Json&, const Json&, bool stopped) {
        summary_stopped = stopped;
        // An incomplete summary fails the job even though all three molecules have results.
        return std::optional<Json>(Json{{"status", "incomplete"}});
    };
    Json cfg = config();
    cfg["adsorption_study"] = Json::object();
    run.go(specs({"Adsorbat", "Adsorben", "Kompleks"}), cfg, s, stop);
    EXPECT_EQ(run.results["results"].size(), 3u);
    EXPECT_EQ(run.status["state"], "failed");
    EXPECT_FALSE(summary_stopped);
    EXPECT_EQ(read_text_file(run.dir.path / "02_Adsorben" / "Adsorben_input.xyz"), "1\nAdsorben | ZV adsorption input\nH 0 0 0\n");
}

TEST(Worker, BackgroundJobStartsAndFinishes) {
    TempDir data;
    ::setenv("BEXALUNE_DATA_DIR", data.path.c_str(), 1);
    JobServices s;
    s.engines["Fake"] = [](const EngineCall& call) { return fake_result(call, -3.0); };
    // With BEXALUNE_DATA_DIR set, run folders go under its zv_runs folder, and their names start
    // with the project slug.
    JobHandle job = start_background_job(specs({"Water"}), config(), s);
    EXPECT_EQ(job.run_folder().parent_path(), data.path / "zv_runs");
    EXPECT_TRUE(job.run_folder().filename().string().starts_with("Uji_Job__"));
    // Polls for at most 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && job.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(job.running());
    EXPECT_EQ(read_json_safe(job.run_folder() / "status.json")["state"], "completed");
    // The input manifest drops the MOL block and keeps name as its first key.
    Json manifest = read_json_safe(job.run_folder() / "input_manifest.json");
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_FALSE(manifest[0].contains("molblock"));
    EXPECT_EQ(manifest[0].begin().key(), "name");
    // config.json holds the configuration exactly as it was passed.
    EXPECT_EQ(read_json_safe(job.run_folder() / "config.json"), config());
    ::unsetenv("BEXALUNE_DATA_DIR");
}

TEST(Worker, OrphanedStatusIsRecognised) {
    // The owner recorded here must count as gone, so the running state is treated as orphaned.
    Json status = {{"state", "running"}, {"owner_pid", 999999999}, {"owner_started", "x:1"}};
    EXPECT_FALSE(status_owner_alive(status));
    EXPECT_FALSE(status_owner_alive(Json{{"state", "running"}}));  // older layout
}

TEST(Worker, ShutdownStopsEveryRunningJob) {
    TempDir data;
    ::setenv("BEXALUNE_DATA_DIR", data.path.c_str(), 1);
    JobServices s;
    // An engine that works until it is told to stop, as a long SCF would.
    s.engines["Fake"] = [](const EngineCall& call) -> Json {
        while (!call.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Once stop is set, the engine reports a user stop, the way a long external step would.
        throw StopRequested("Perhitungan dihentikan oleh pengguna.");
    };
    JobHandle a = start_background_job(specs({"A"}), config(), s);
    JobHandle b = start_background_job(specs({"B", "C"}), config(), s);
    // Waits up to 2 s for job b's first molecule folder, so both jobs are inside their engines
    // when shutdown begins.
    for (int i = 0; i < 200 && !fs::exists(b.run_folder() / "01_B"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both jobs must end within the 5 s limit, and the call must report success.
    EXPECT_TRUE(stop_all_jobs(std::chrono::seconds(5)));
    EXPECT_FALSE(a.running());
    EXPECT_FALSE(b.running());
    for (const JobHandle* job : {&a, &b}) EXPECT_EQ(read_json_safe(job->run_folder() / "status.json")["state"], "stopped");
    EXPECT_TRUE(stop_all_jobs(std::chrono::milliseconds(10)));  // nothing left to stop
    ::unsetenv("BEXALUNE_DATA_DIR");
}
