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

namespace {

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void render_interactive_html(ui::Container& c, std::string_view html, int height) {
    c.iframe(html, {.height = height, .stretch = true});
}

std::string copy_button_id(std::string_view text, std::string_view key) {
    size_t number = std::hash<std::string_view>{}(text) % 10000000;
    return safe_slug("copy_" + std::string(key) + "_" + std::to_string(number));
}

void copy_text_component(ui::Container& c, std::string_view text, std::string_view label, std::string_view key) {
    const std::string id = copy_button_id(text, key);
    // The text travels as a JSON string, so nothing in it can end the script.
    std::string payload = dump_json(Json(std::string(text)), -1);
    for (size_t at = 0; (at = payload.find("</", at)) != std::string::npos; at += 3) payload.replace(at, 2, "<\\/");
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
        "body{margin:0;font-family:sans-serif}"
        ".row{display:flex;justify-content:flex-end;align-items:center;gap:8px;height:38px}"
        "button{padding:4px 12px;border:1px solid #cbd5e1;border-radius:6px;background:#fff;cursor:pointer}"
        ".msg{font-size:13px;color:#475569;min-width:7em;text-align:right}"
        "</style></head><body><div class=\"row\"><span class=\"msg\" id=\"" + id + "_msg\"></span>"
        "<button id=\"" + id + "\">" + html_escape(label) + "</button></div><script>\n"
        "(function(){var text=" + payload + ";var msg=document.getElementById('" + id + "_msg');\n"
        "function show(t){msg.textContent=t;setTimeout(function(){msg.textContent='';},1800);}\n"
        "function fallback(){try{var ta=document.createElement('textarea');ta.value=text;"
        "ta.setAttribute('readonly','');ta.style.position='fixed';ta.style.left='-9999px';ta.style.top='0';"
        "document.body.appendChild(ta);ta.select();var ok=document.execCommand('copy');"
        "document.body.removeChild(ta);show(ok?'Tersalin':'Gagal menyalin');}catch(e){show('Gagal menyalin');}}\n"
        "document.getElementById('" + id + "').addEventListener('click',function(){\n"
        "if(navigator.clipboard&&window.isSecureContext){navigator.clipboard.writeText(text)"
        ".then(function(){show('Tersalin');},fallback);}else{fallback();}});})();\n"
        "</script></body></html>";
    c.iframe(html, {.height = 42, .stretch = true});
}

void zv_info_card(ui::Container& c, std::string_view title, std::string_view body, std::string_view icon) {
    c.markdown("<div style=\"border:1px solid #cbd5e1;border-radius:12px;padding:14px 16px;margin:6px 0;"
               "background:linear-gradient(135deg,#eff6ff 0%,#ecfdf5 100%)\"><div style=\"font-weight:700;"
               "margin-bottom:6px\">" +
                   html_escape(icon) + " " + html_escape(title) + "</div><div>" + html_escape(body) + "</div></div>",
               true);
}

// ---------------------------------------------------------------- information pages

void render_tujuan_page(ui::Page& st) {
    st.header(info::PURPOSE_HEADING);
    st.caption(info::PURPOSE_CAPTION);
    zv_info_card(st, info::PURPOSE_MAIN.title, info::PURPOSE_MAIN.body, "\U0001F3AF");
    auto cols = st.columns(2);
    for (const auto& card : info::PURPOSE_LEFT) zv_info_card(cols[0], card.title, card.body);
    for (const auto& card : info::PURPOSE_RIGHT) zv_info_card(cols[1], card.title, card.body);
    st.subheader(info::PURPOSE_WHEN_HEADING);
    std::string bullets;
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
    std::string current = state.get_or("main_view", DEFAULT_VIEW).is_string()
                              ? state.get("main_view").get<std::string>()
                              : std::string(DEFAULT_VIEW);
    auto it = std::find(VIEWS.begin(), VIEWS.end(), current);
    int index = it == VIEWS.end() ? 0 : static_cast<int>(it - VIEWS.begin());
    // A stale selection (a view that no longer exists) falls back to the first view.
    if (state.contains("main_view_radio")) {
        const Json& chosen = state.get("main_view_radio");
        if (!chosen.is_string() || std::find(VIEWS.begin(), VIEWS.end(), chosen.get<std::string>()) == VIEWS.end())
            state.erase("main_view_radio");
    }
    std::string view = sidebar.radio("Navigasi", VIEWS,
                                     {.key = "main_view_radio",
                                      .index = index,
                                      .label_visibility = ui::LabelVisibility::collapsed});
    state.set("main_view", view);
    if (view != VIEWS[0] && !state.get_or("_active_utility_dialog", nullptr).is_null())
        state.set("_active_utility_dialog", nullptr);
    sidebar.divider();
    return view;
}

// Engines, GPU and the dependency report, below the computation settings.
void draw_status_block(ui::Page& st, ui::Container& sidebar, const PageRun& run) {
    sidebar.divider();
    sidebar.caption("Status backend pada komputer ini");
    for (auto it = run.backends.begin(); it != run.backends.end(); ++it)
        sidebar.markdown((it.value().get<bool>() ? "\u2705 " : "\u26a0\ufe0f ") + it.key());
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
        if (!ok && !detail.empty()) report.code(detail.size() > 5000 ? detail.substr(detail.size() - 5000) : detail);
    }
    if (report.button("\U0001F504 Cek & pasang ulang dependensi yang belum ada",
                      {.key = "zv_recheck_dependencies", .full_width = true})) {
        st.session_state().erase("runtime_dependency_install_report_v234");
        st.rerun();
    }
}

void draw_unavailable(ui::Page& st, const std::string& view) {
    st.header(view);
    st.info("Halaman ini belum tersedia pada build ini.");
}

}  // namespace

void draw_app(ui::Page& st) {
    st.set_page_config("Bexalune 2.5.1 | Research Complete + ChatGPT", "\u269b\ufe0f", "wide");
    auto& state = st.session_state();

    init_state(state);
    PageRun run;
    run.running = is_job_running(state);
    const char* REPORT_KEY = "runtime_dependency_install_report_v234";
    if (!state.contains(REPORT_KEY)) {
        state.set(REPORT_KEY, auto_install_runtime_dependencies(compiled_library_versions()));
    }
    run.dependency_report = state.get(REPORT_KEY);
    run.backends = backend_status();
    run.gpu = detect_gpu_info();
    run.catalog = build_molecule_catalog();

    draw_title_block(st);
    const std::string view = draw_navigation(st);

    if (view == VIEWS[0]) {
        auto sidebar = st.sidebar();
        SidebarValues values = draw_computation_sidebar(st, sidebar, run);
        draw_status_block(st, sidebar, run);
        draw_computation_page(st, values, run);
        return;
    }
    if (view == "\U0001F3AF Tujuan") return render_tujuan_page(st);
    if (view == "\U0001F4D8 Penggunaan") return render_penggunaan_page(st);
    draw_unavailable(st, view);
}

}  // namespace bx::pages
