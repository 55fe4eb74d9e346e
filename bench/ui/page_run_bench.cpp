// A page run of a 300-element page on the server, JSON text included,
// beside the bare JSON dump of the same tree. The counter budget_ratio is
// the run's time over the 3 ms a page run of that size may take.
#include "ui/toolkit/internal.h"

#include <benchmark/benchmark.h>

using namespace bx::ui;
using bx::Json;

namespace {

// 300 elements: 60 groups of caption, text input, selectbox, checkbox and a
// number input, spread over the sidebar, columns, tabs and an expander.
void big_page(Page& st) {
    const std::vector<std::string> options = {"Single Point", "Gradient", "Geometry Optimization", "Frequency"};
    auto cols = st.columns({1, 1.35});
    auto tabs = st.tabs({"Satu", "Dua"});
    Container places[] = {st.sidebar(), cols[0], cols[1], tabs[0], tabs[1], st.expander("Rincian")};
    for (int i = 0; i < 60; ++i) {
        Container& c = places[i % 6];
        const std::string n = std::to_string(i);
        c.caption("Molekul " + n + " — H2O");
        c.text_input("Nama " + n, {.key = "name_" + n, .value = "Water"});
        c.selectbox("Job " + n, options, {.key = "job_" + n, .index = 2});
        c.checkbox("Pilih " + n, true, {.key = "pick_" + n});
        c.number_input_int("Muatan " + n, {.key = "charge_" + n, .min_value = -10, .max_value = 10});
    }
}

void BM_PageRun300(benchmark::State& state) {
    Session session;
    session.id = "bench";
    ServerOptions options;
    std::function<void(Page&)> page = big_page;
    Runner::handle(session, page, options, nullptr, "");
    std::chrono::duration<double> spent{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RunResult r = Runner::handle(session, page, options, {{"id", "pick_7"}, {"value", false}}, "");
        std::string text = r.body.dump();
        benchmark::DoNotOptimize(text);
        spent += std::chrono::steady_clock::now() - start;
    }
    state.counters["budget_ratio"] = spent.count() / static_cast<double>(state.iterations()) / 3e-3;
}
BENCHMARK(BM_PageRun300)->Unit(benchmark::kMillisecond);

void BM_JsonDumpOnly300(benchmark::State& state) {
    Session session;
    session.id = "bench";
    ServerOptions options;
    std::function<void(Page&)> page = big_page;
    Json body = Runner::handle(session, page, options, nullptr, "").body;
    for (auto _ : state) {
        std::string text = body.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_JsonDumpOnly300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
