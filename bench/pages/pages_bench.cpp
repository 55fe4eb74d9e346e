// Page runs of the application on the server, JSON text included:
//   - the computation view with eight presets whose structures are prepared
//     (budget 5 ms);
//   - one monitor tick on a run folder with 50 finished molecules and a
//     100 MB progress.log (budget 20 ms).
// The counter budget_ratio is the measured time over the budget.
#include "core/catalogs.h"
#include "core/files.h"
#include "results/monitor.h"
#include "ui/pages/shell.h"
#include "ui/toolkit/internal.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

using namespace bx;
using bx::ui::Runner;
using bx::ui::Session;

namespace {

// The folder is made once per process; BEXALUNE_DATA_DIR is set to it, so the runs below write
// their data there and not into a real data directory.
fs::path scratch() {
    static fs::path dir = [] {
        char tmpl[] = "/tmp/bx_bench_pages_XXXXXX";
        fs::path p = ::mkdtemp(tmpl);
        ::setenv("BEXALUNE_DATA_DIR", p.c_str(), 1);
        return p;
    }();
    return dir;
}

// Each timed iteration includes dumping the response body to JSON text, and the result is the mean
// seconds per iteration.
template <class F>
double timed_runs(benchmark::State& state, F&& once) {
    std::chrono::duration<double> spent{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string text = once().body.dump();
        benchmark::DoNotOptimize(text);
        spent += std::chrono::steady_clock::now() - start;
    }
    return spent.count() / static_cast<double>(state.iterations());
}

void BM_ComputationViewEightPresets(benchmark::State& state) {
    scratch();
    Session session;
    session.id = "bench";
    ui::ServerOptions options;
    std::function<void(ui::Page&)> page = pages::draw_app;
    Json picked = Json::array();
    for (size_t i = 3; i < 11; ++i) picked.push_back(MOLECULES[i].name);  // Water .. Acetic acid
    session.state.set("zv_preset_selected", picked);
    // The first runs check the environment and prepare the structures once.
    Runner::handle(session, page, options, nullptr, "");
    Runner::handle(session, page, options, nullptr, "");
    double per_run = timed_runs(state, [&] { return Runner::handle(session, page, options, nullptr, ""); });
    // Example: 4 ms per run gives budget_ratio 0.8; above 1 means the budget is exceeded.
    state.counters["budget_ratio"] = per_run / 5e-3;
}
BENCHMARK(BM_ComputationViewEightPresets)->Unit(benchmark::kMillisecond);

// Builds a JSON array of n rows, where row(i) makes row i.
Json rows(size_t n, const std::function<Json(size_t)>& row) {
    Json out = Json::array();
    for (size_t i = 0; i < n; ++i) out.push_back(row(i));
    return out;
}

fs::path fifty_molecule_run() {
    fs::path run = scratch() / "zv_runs" / "Bench__20260101_000000_deadbeef";
    fs::create_directories(run);
    Json results = Json::array();
    for (size_t m = 0; m < 50; ++m) {
        Json r = Json::object();
        r["name"] = "Molekul " + std::to_string(m + 1);
        r["project_name"] = "Bench";
        r["formula"] = "C6H6";
        r["backend"] = "PySCF";
        r["method"] = "B3LYP";
        r["basis"] = "def2-SVP";
        // Each molecule's energy is 0.001 Eh lower than the one before, so no two results are the
        // same.
        r["energy_final_h"] = -232.1 - 0.001 * static_cast<double>(m);
        r["energy"] = energy_units(r["energy_final_h"].get<double>());
        r["homo_ev"] = -6.5;
        r["lumo_ev"] = -0.5;
        r["gap_ev"] = 6.0;
        r["natm"] = 12;
        r["coords"] = rows(12, [](size_t i) { return Json{{"Atom", i + 1}, {"Unsur", "C"}, {"X (\u00c5)", 0.1 * i}, {"Y (\u00c5)", 0.2}, {"Z (\u00c5)", 0.3}}; });
        r["bond_lengths"] = rows(12, [](size_t i) { return Json{{"Bond", i + 1}, {"Atom 1", i + 1}, {"Atom 2", i + 2}, {"Panjang (\u00c5)", 1.39}}; });
        r["orbitals"] = rows(60, [](size_t i) { return Json{{"Spin", "R"}, {"MO", i + 1}, {"Occupancy", i < 21 ? 2.0 : 0.0}, {"Energi (eV)", -20.0 + 0.5 * i}}; });
        r["charges"] = rows(12, [](size_t i) { return Json{{"Atom", i + 1}, {"Unsur", "C"}, {"Muatan Mulliken (e)", -0.1}}; });
        r["frequencies"] = rows(30, [](size_t i) { return Json{{"Mode", i + 1}, {"Frequency (cm-1)", 400.0 + 100 * i}, {"Imaginary", false}}; });
        r["qsar_qspr_descriptors"] = rows(220, [](size_t i) { return Json{{"Descriptor", "D" + std::to_string(i)}, {"Value", 1.0 * i}, {"Category", "RDKit 2D"}}; });
        r["mol"] = "";
        results.push_back(r);
    }
    write_json_atomic(run / "results.json", Json{{"results", results}, {"errors", Json::array()}});
    // State "running" with 50 of 51 done makes the run look unfinished, which keeps the monitor
    // showing progress.
    write_json_atomic(run / "status.json", Json{{"state", "running"}, {"message", "Menghitung"}, {"current", 50}, {"total", 51}, {"time", now_text()}});
    std::ofstream log(run / "progress.log", std::ios::binary);
    std::string line = "[2026-01-01 00:00:00] SCF cycle 12: E = -232.123456789 Eh, |dE| = 1.0e-07\n";
    // The size is checked before each write, so the file ends at the first whole number of lines
    // reaching 100 MiB.
    for (size_t written = 0; written < 100u * 1024 * 1024; written += line.size()) log << line;
    return run;
}

void BM_MonitorTickFiftyMolecules(benchmark::State& state) {
    fs::path run = fifty_molecule_run();
    Session session;
    session.id = "bench-monitor";
    ui::ServerOptions options;
    std::function<void(ui::Page&)> page = [](ui::Page& st) { results::render_monitor_and_results(st); };
    session.state.set("current_run_dir", run.string());
    // One untimed run with an empty last argument comes first; the timed calls differ only by
    // passing "f:zv_monitor", the tick that the budget refers to.
    Runner::handle(session, page, options, nullptr, "");
    double per_tick = timed_runs(state, [&] { return Runner::handle(session, page, options, nullptr, "f:zv_monitor"); });
    // The monitor tick's budget is 20 ms, so 10 ms per tick gives 0.5.
    state.counters["budget_ratio"] = per_tick / 20e-3;
}
BENCHMARK(BM_MonitorTickFiftyMolecules)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
