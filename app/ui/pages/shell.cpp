// Sections: helpers · information pages · top of the page run · navigation and dispatch.
#include "ui/pages/shell.h"

#include "core/files.h"
#include "core/runtime.h"
#include "structures/depict.h"
#include "structures/inputs.h"
#include "ui/pages/computation.h"
#include "ui/pages/info_texts.h"
#include "ui/pages/job_control.h"
#include "ui/toolkit/toolkit.h"

#include <algorithm>
#include <functional>

namespace bx::pages {

// Navigation order. The first entry must stay the computation view, because draw_app and
// draw_navigation compare against VIEWS[0]. Only that view, Tujuan and Penggunaan have pages here;
// every other view shows the unavailable notice.
const std::vector<std::string> VIEWS = {
    "\u269b\ufe0f Komputasi",
    "\U0001F9F2 Energi Ruvirode",
    "\U0001F9EA 20 Contoh Riset",
    "\U0001F9EA Research Complete",
    ZV_RESULTS_VIEW,
    ZV_CHATGPT_VIEW,
    "\U0001F3AF Tujuan",
    "\U0001F4D8 Penggunaan",
};

// ---------------------------------------------------------------- information pages

void render_tujuan_page(ui::Page& st) {
    st.header(info::PURPOSE_HEADING);
    st.caption(info::PURPOSE_CAPTION);
    zv_info_card(st, info::PURPOSE_MAIN.title, info::PURPOSE_MAIN.body, "\U0001F3AF");
    // The left cards go into the first column and the right cards into the second.
    auto cols = st.columns(2);
    for (const auto& card : info::PURPOSE_LEFT) zv_info_card(cols[0], card.title, card.body);
    for (const auto& card : info::PURPOSE_RIGHT) zv_info_card(cols[1], card.title, card.body);
    st.subheader(info::PURPOSE_WHEN_HEADING);
    std::string bullets;
    // Joins the points into one markdown bullet list, one line per point.
    for (auto point : info::PURPOSE_WHEN) bullets += "- " + std::string(point) + "\n";
    st.markdown(bullets);
    st.info(info::PURPOSE_NOTE);
}

void render_penggunaan_page(ui::Page& st) {
    st.header(info::TUTORIAL_HEADING);
    st.caption(info::TUTORIAL_CAPTION);
    Json rows = Json::array();
    for (const auto& [parameter, value] : info::TUTORIAL_TABLE)
        rows.push_back(Json{{"Parameter", parameter}, {"Nilai contoh", value}});
    st.table(rows);
    // Only the first step's expander starts open.
    bool first = true;
    for (const auto& step : info::TUTORIAL_STEPS) {
        st.expander(step.title, first).markdown(step.body);
        first = false;
    }
    st.subheader(info::TUTORIAL_FLOW_HEADING);
    st.markdown(info::TUTORIAL_FLOW);
    st.success(info::TUTORIAL_CLOSING);
}

// ---------------------------------------------------------------- page run

namespace {

using PageRun = PageRunValues;

void draw_title_block(ui::Page& st) {
    st.title("\u269b\ufe0f BEXALUNE 2.5.1");
    st.caption(
        "Input struktur nyata (preset, SMILES, InChI, file, editor 2D, input deck) \u2192 tampilan 2D/3D \u2192 "
        "single point, optimasi geometri, dan frekuensi \u2192 energi dalam berbagai satuan, orbital, dipol, cube, "
        "muatan, gradien, vibrasi, add-on, deskriptor, log, dan struktur akhir \u2192 ruang kerja riset.");
    st.info("Bawaan: PySCF + B3LYP + def2-SVP + geomeTRIC. RDKit menyediakan konektivitas, identitas, visualisasi, "
            "dan geometri awal; perhitungan energi dan sifat dilakukan oleh backend yang dipilih.");
}

std::string draw_navigation(ui::Page& st) {
    auto& state = st.session_state();
    auto sidebar = st.sidebar();
    sidebar.header("BEXALUNE 2.5.1");
    sidebar.divider();
    sidebar.subheader("Menu Utama");
    // The stored view is used only when it is a string. Its position in VIEWS becomes the radio's
    // default, and a view not in the list gives 0.
    std::string current = state.get_or("main_view", DEFAULT_VIEW).is_string()
                              ? state.get("main_view").get<std::string>()
                              : std::string(DEFAULT_VIEW);
    auto it = std::find(VIEWS.begin(), VIEWS.end(), current);
    int index = it == VIEWS.end() ? 0 : static_cast<int>(it - VIEWS.begin());
    // A stale selection (a view that no longer exists) falls back to the first view.
    if (state.contains("main_view_radio")) {
        // Erasing the key lets the radio fall back to the computed index instead of keeping an
        // invalid value.
        const Json& chosen = state.get("main_view_radio");
        if (!chosen.is_string() || std::find(VIEWS.begin(), VIEWS.end(), chosen.get<std::string>()) == VIEWS.end())
            state.erase("main_view_radio");
    }
    std::string view = sidebar.radio("Navigasi", VIEWS,
                                     {.key = "main_view_radio",
                                      .index = index,
                                      .label_visibility = ui::LabelVisibility::collapsed});
    // The radio's choice is stored as the view for the next page run.
    state.set("main_view", view);
    // Leaving the computation view closes any open utility dialog.
    if (view != VIEWS[0] && !state.get_or("_active_utility_dialog", nullptr).is_null())
        state.set("_active_utility_dialog", nullptr);
    sidebar.divider();
    return view;
}

// Engines, GPU and the dependency report, below the computation settings.
void draw_status_block(ui::Page& st, ui::Container& sidebar, const PageRun& run) {
    sidebar.divider();
    sidebar.caption("Status backend pada komputer ini");
    // Each backend gets a check mark when its value is true and a warning sign otherwise.
    for (auto it = run.backends.begin(); it != run.backends.end(); ++it)
        sidebar.markdown((it.value().get<bool>() ? "\u2705 " : "\u26a0\ufe0f ") + it.key());
    // The GPU line appears only when detection found a GPU.
    if (run.gpu.value("detected", false))
        sidebar.caption("GPU: " + run.gpu.value("name", std::string()) + " | jumlah device: " +
                        json_str(run.gpu["count"]) + " | GPU4PySCF: " +
                        (run.gpu.value("gpu4pyscf", false) ? "ya" : "belum"));
    auto report = sidebar.expander("\U0001F9F0 Laporan cek & instal dependensi", false);
    for (auto it = run.dependency_report.begin(); it != run.dependency_report.end(); ++it) {
        const Json& e = it.value();
        bool ok = e.value("ok", false);
        report.markdown(std::string("**") + (ok ? "\u2705 " : "\u26a0\ufe0f ") + it.key() + "** \u2014 " +
                        e.value("action", std::string()));
        std::string detail = e.value("detail", std::string());
        // Failed entries show their detail, cut to the last 5000 characters: a 7000-character
        // detail shows characters 2000 to 6999.
        if (!ok && !detail.empty()) report.code(detail.size() > 5000 ? detail.substr(detail.size() - 5000) : detail);
    }
    if (report.button("\U0001F504 Cek & pasang ulang dependensi yang belum ada",
                      {.key = "zv_recheck_dependencies", .full_width = true})) {
        // Dropping the cached report and rerunning makes draw_app run the dependency install
        // again.
        st.session_state().erase("runtime_dependency_install_report_v234");
        st.rerun();
    }
}

void draw_unavailable(ui::Page& st, const std::string& view) {
    st.header(view);
    st.info("Halaman ini belum tersedia pada build ini.");
}

}  // namespace

// Each page run sets the page config and fills in missing session keys. It then gathers the shared
// values and draws the title and navigation, and finally the chosen view.
void draw_app(ui::Page& st) {
    st.set_page_config("Bexalune 2.5.1 | Research Complete + ChatGPT", "\u269b\ufe0f", "wide");
    auto& state = st.session_state();

    init_state(state);
    PageRun run;
    run.running = is_job_running(state);
    const char* REPORT_KEY = "runtime_dependency_install_report_v234";
    // The dependency install runs once per session, and its report is cached under this key.
    // Backends, GPU and catalog are read again on every run.
    if (!state.contains(REPORT_KEY)) {
        state.set(REPORT_KEY, auto_install_runtime_dependencies(compiled_library_versions()));
    }
    run.dependency_report = state.get(REPORT_KEY);
    run.backends = backend_status();
    run.gpu = detect_gpu_info();
    run.catalog = build_molecule_catalog();

    draw_title_block(st);
    const std::string view = draw_navigation(st);

    // The computation view draws its sidebar first, then the status block below the settings, then
    // the main page.
    if (view == VIEWS[0]) {
        auto sidebar = st.sidebar();
        SidebarValues values = draw_computation_sidebar(st, sidebar, run);
        draw_status_block(st, sidebar, run);
        draw_computation_page(st, values, run);
        return;
    }
    if (view == "\U0001F3AF Tujuan") return render_tujuan_page(st);
    if (view == "\U0001F4D8 Penggunaan") return render_penggunaan_page(st);
    // Any other view has no page here.
    draw_unavailable(st, view);
}

}  // namespace bx::pages
