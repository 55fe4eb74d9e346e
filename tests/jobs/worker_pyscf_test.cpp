// Real jobs through the PySCF engine on tiny molecules.
#include "core/catalogs.h"
#include "core/files.h"
#include "jobs/worker.h"
#include "structures/structures.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace bx;
using bx::testing::TempDir;

namespace {

// Builds a spec from a SMILES string with the default embedding seed.
Json spec_of(const std::string& name, const std::string& smiles) {
    return make_spec(name, molecule_from_identifier(smiles), "SMILES", DEFAULT_EMBED_SEED, true);
}

// A complete HF single-point configuration on one thread; callers change the basis and method.
Json config(const std::string& basis = "STO-3G") {
    return Json{{"project_name", "Uji Nyata"}, {"program_zv", "PySCF"}, {"method", "HF"}, {"basis", basis},
                {"job", "Single Point"},      {"optimizer", OPTIMIZERS[0]}, {"addon", "None"},
                {"cube_grid", 30},            {"scf_conv_tol", 1e-9},  {"grid_level", 3},
                {"max_opt_steps", 50},        {"max_scf_cycle", 120},  {"threads", 1},
                {"gpu_threads", 0},           {"use_gpu", false},      {"max_memory_mb", 2000},
                {"density_fitting", false},   {"random_seed", DEFAULT_EMBED_SEED}, {"preopt", true}};
}

// Missing files read as empty, so assertion messages can print logs that may not exist.
std::string text(const fs::path& p) { return fs::exists(p) ? read_text_file(p) : ""; }

}  // namespace

TEST(WorkerWithPyscf, ThreeMoleculesCompleteWhileAReaderWatches) {
    TempDir run;
    Json specs = Json::array({spec_of("Hidrogen", "[H][H]"), spec_of("Water", "O"), spec_of("Methane", "C")});
    // done ends the helper thread's loop once job_worker returns; stop is never set in this test.
    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> reads{0}, broken{0};
    std::vector<std::string> states;
    // A reader beside the worker: every status it sees is whole.
    std::thread reader([&] {
        while (!done.load()) {
            std::string raw;
            try {
                raw = read_text_file(run.path / "status.json");
            } catch (const std::exception&) {
                continue;  // not written yet
            }
            // Counts reads that returned text. Parse failures go to broken instead, which must
            // stay zero if status.json is never seen half-written.
            ++reads;
            try {
                Json s = parse_json(raw);
                // Only changes of state are kept, so states is the sequence of distinct states
                // seen.
                if (states.empty() || states.back() != s["state"].get<std::string>()) states.push_back(s["state"]);
            } catch (...) {
                ++broken;
            }
        }
    });
    job_worker(run.path, specs, config(), stop, default_job_services());
    done = true;
    // Only the reader touches states, so it is read here, after the join.
    reader.join();

    Json status = read_json_safe(run.path / "status.json");
    Json results = read_json_safe(run.path / "results.json");
    EXPECT_EQ(status["state"], "completed");
    EXPECT_EQ(status["current"], 3);
    // Prints error.log when results are missing.
    ASSERT_EQ(results["results"].size(), 3u) << text(run.path / "error.log");
    EXPECT_TRUE(results["errors"].empty());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(states.back(), "completed");
    EXPECT_EQ(states.front(), "running");

    // The summary agrees with the stored energies.
    std::string summary = text(run.path / "summary.log");
    for (const auto& r : results["results"]) {
        char line[128];
        // The same 12-decimal format the summary is expected to use, so the text match is exact.
        std::snprintf(line, sizeof line, "Energy = %.12f Eh (a.u.)", r["energy_final_h"].get<double>());
        EXPECT_NE(summary.find("[" + r["name"].get<std::string>() + "]\n"), std::string::npos);
        EXPECT_NE(summary.find(line), std::string::npos) << line;
    }
    EXPECT_NE(summary.find("Stopped by user: False"), std::string::npos);
    // H2/STO-3G at its prepared geometry is a textbook number, within geometry slack.
    EXPECT_NEAR(results["results"][0]["energy_final_h"].get<double>(), -1.117, 0.01);
    // Molecule folders are numbered from 1 in input order, so the third is 03_Methane.
    EXPECT_TRUE(fs::exists(run.path / "03_Methane" / "Methane_final.xyz"));
    EXPECT_FALSE(results["results"][1]["bond_lengths"].empty());  // enriched
}

TEST(WorkerWithPyscf, StopDuringTheSecondMoleculesScf) {
    TempDir run;
    Json specs = Json::array({spec_of("Hidrogen", "[H][H]"), spec_of("Water", "O"), spec_of("Methane", "C")});
    Json cfg = config("def2-TZVP");  // an SCF long enough to be stopped inside
    cfg["method"] = "B3LYP";
    std::atomic<bool> stop{false}, done{false};
    // Polls progress.log every 20 ms. It sets stop once an "SCF cycle" line appears after the
    // second molecule's header, so the stop lands inside that molecule's SCF.
    std::thread watcher([&] {
        while (!done.load()) {
            std::string log = text(run.path / "progress.log");
            size_t second = log.find("MOLEKUL 2/3");
            if (second != std::string::npos && log.find("SCF cycle", second) != std::string::npos) {
                stop = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    job_worker(run.path, specs, cfg, stop, default_job_services());
    done = true;
    watcher.join();

    Json status = read_json_safe(run.path / "status.json");
    Json results = read_json_safe(run.path / "results.json");
    EXPECT_EQ(status["state"], "stopped");
    // Only the first molecule finished: current stays 1, one result is stored, and no folder is
    // made for the third.
    EXPECT_EQ(status["current"], 1);
    EXPECT_EQ(results["results"].size(), 1u);
    EXPECT_NE(text(run.path / "summary.log").find("Stopped by user: True"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.path / "03_Methane"));
}

TEST(WorkerWithPyscf, EveryMoleculeFailingFailsTheJob) {
    TempDir run;
    // A doublet with an even electron count cannot be built: each molecule fails in the engine.
    Json specs = Json::array({spec_of("Water", "O"), spec_of("Methane", "C")});
    for (auto& s : specs) s["multiplicity"] = 2;
    std::atomic<bool> stop{false};
    job_worker(run.path, specs, config(), stop, default_job_services());
    Json status = read_json_safe(run.path / "status.json");
    Json results = read_json_safe(run.path / "results.json");
    // With every molecule failing, the job state is failed and both errors are recorded.
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["message"], "Perhitungan belum lengkap; periksa error.log dan ringkasan adsorpsi.");
    EXPECT_EQ(results["errors"].size(), 2u);
    EXPECT_TRUE(fs::exists(run.path / "error.log"));
}
