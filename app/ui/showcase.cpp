// The showcase page: every element and widget of the toolkit, drawn through
// the public page API only. Developers look at it; the browser tests drive it.
#include "ui/showcase.h"

#include <string>

namespace bx::ui {

namespace {

// A 2x2 PNG (red, green / blue, white), so the image element has real bytes.
const unsigned char TINY_PNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00,
    0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x1f, 0x08, 0x18, 0x18, 0xfe,
    0xff, 0x07, 0x00, 0x3d, 0xef, 0x06, 0xfa, 0x58, 0x1a, 0x93, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

// The component page shows the arguments that each page run passes through onRender. Its button
// hands back {text: ...} as the component's value, which draw_showcase reads with
// comp.value("text"). It asks for a height of 70.
const char* ECHO_COMPONENT = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/_bx/static/component-lib.js"></script></head>
<body style="font-family: sans-serif; margin: 0">
<div>Argumen: <span id="args">-</span></div>
<input id="text" value="dari komponen"> <button id="send">Kirim ke halaman</button>
<script>
Bexalune.onRender(function (args) { document.getElementById("args").textContent = JSON.stringify(args); });
document.getElementById("send").onclick = function () {
  Bexalune.setValue({ text: document.getElementById("text").value });
};
Bexalune.setHeight(70);
</script></body></html>)";

// The frame's script replaces the waiting text with a computed product, so seeing 42 shows that
// scripts run inside iframe elements.
const char* FRAME_HTML = R"(<!doctype html><html><body style="font-family: sans-serif">
<div id="out">menunggu skrip…</div>
<script>document.getElementById("out").textContent = "Skrip frame berjalan: " + (6 * 7);</script>
</body></html>)";

}  // namespace

void register_showcase_components(Server& server) {
    // "echo" is the name that st.component uses below, and index.html is the only file the
    // component serves.
    server.register_component("echo", std::map<std::string, std::string>{{"index.html", ECHO_COMPONENT}});
}

void draw_showcase(Page& st) {
    st.set_page_config("Toolkit showcase", "🧪", "wide");
    auto& state = st.session_state();
    // _runs is not a widget id, so no finished run ever erases it. It grows by one on every full
    // run and is sent to the echo component as its "run" argument.
    const long long runs = state.get_or("_runs", 0).get<long long>() + 1;
    state.set("_runs", runs);

    auto sidebar = st.sidebar();
    sidebar.header("Sidebar");
    // The radio's value picks which of the four branches at the end of the function draws. Any
    // value that is not one of the first three falls through to the data branch.
    std::string view = sidebar.radio("Tampilan", {"Widget", "Tata letak", "Data", "Banyak elemen"}, {.key = "view"});
    sidebar.caption("Page run ke-" + std::to_string(runs));

    st.title("🧪 Showcase toolkit halaman");
    st.markdown("Halaman ini memakai **setiap** elemen toolkit. Teks Indonesia dan emoji: ⚛️ 🧬 ✅ — *Komputasi*.");

    // Text and buttons re-run the page with the new values.
    auto cols = st.columns({2, 1});
    // The name has its value only after the browser sends it. Pressing Enter in the field re-runs
    // the page with it.
    std::string name = cols[0].text_input("Nama", {.key = "name", .placeholder = "Ketik nama lalu Enter"});
    // The greeting is written only in the run that follows a click. Since it is page-owned state
    // rather than a widget value, it keeps showing in later runs.
    if (cols[1].button("Sapa", {.key = "greet", .primary = true})) state.set("greeting", "Halo, " + name + "!");
    if (state.contains("greeting")) st.success(state.get("greeting").get<std::string>());

    // on_click runs as a callback before the page run. By the time this run reads "count" on the
    // next line, the count is already one higher, and the button's true return also shows the
    // caption.
    if (st.button("Tambah hitungan", {.key = "count_button", .on_click = [](Page& p) {
                      auto& s = p.session_state();
                      s.set("count", s.get_or("count", 0).get<long long>() + 1);
                  }})) {
        st.caption("Tombol baru saja ditekan.");
    }
    st.markdown("Hitungan: **" + std::to_string(state.get_or("count", 0).get<long long>()) + "**");

    // A fragment that ticks without a full page run.
    st.fragment("clock", 1.0, [](Page& f) {
        // The fragment function runs both in every full run and on each one-second timer run, so
        // _ticks grows on both paths.
        auto& s = f.session_state();
        const long long ticks = s.get_or("_ticks", 0).get<long long>() + 1;
        s.set("_ticks", ticks);
        f.metric("Tick fragment", std::to_string(ticks));
        if (f.button("Rerun penuh dari fragment", {.key = "frag_full"})) f.rerun();
    });

    // Dialog, open while the flag is set; closing clears it.
    if (st.button("Buka dialog", {.key = "open_dialog"})) state.set("dialog_open", true);
    // The dialog is drawn on every run while dialog_open is true. Both the close button and
    // on_dismiss reset the flag. The close button also calls rerun so the dialog is gone in the
    // same request.
    if (state.get_or("dialog_open", false).get<bool>()) {
        st.dialog(
            "Dialog contoh",
            [](Page& d) {
                d.write("Isi dialog modal.");
                // The note's state belongs to the dialog's fragment, so typing in it re-runs only
                // the dialog function.
                std::string note = d.text_input("Catatan dialog", {.key = "dialog_note"});
                if (!note.empty()) d.info("Catatan: " + note);
                if (d.button("Tutup dialog", {.key = "close_dialog", .full_width = true})) {
                    d.session_state().set("dialog_open", false);
                    d.rerun();
                }
            },
            {.width = "large", .on_dismiss = [](Page& p) { p.session_state().set("dialog_open", false); }});
    }

    // Uploads reach the page with their bytes.
    auto files = st.file_uploader("Unggah berkas teks",
                                  {.key = "uploads", .type = {"txt", "csv"}, .accept_multiple_files = true});
    // Only files ending in txt or csv are offered. The raw bytes are appended to the text
    // unchanged.
    for (const auto& f : files)
        st.text("Berkas " + f.name + " (" + std::to_string(f.size()) + " byte): " + f.bytes());

    // The download content goes into the session's media store, and the element only carries its
    // link.
    st.download_button("Unduh contoh", std::string("isi unduhan ✓\nbaris kedua\n"), "contoh unduhan.txt",
                       "text/plain", {.key = "download"});
    // The link button is a plain element, not a widget, and it keeps no state.
    st.link_button("Tautan", "https://example.org/");

    // No height other than 60 is given, and the frame keeps the toolkit's default width.
    st.iframe(FRAME_HTML, {.height = 60});
    // The component's value is null until the component first sends one, which is why "-" is shown
    // in that case.
    Json comp = st.component("echo", {{"halaman", "showcase"}, {"run", runs}}, {.key = "echo"});
    st.text("Nilai komponen: " + (comp.is_null() ? std::string("-") : comp.value("text", "")));

    // The Widget view draws one half of its inputs into each of two columns.
    if (view == "Widget") {
        st.header("Widget");
        auto left_right = st.columns(2);
        {
            // While the scope lives, every st.* call draws into the left column. The closing brace
            // restores the previous target.
            auto scope = st.within(left_right[0]);
            // Index 1 makes "Geometry Optimization" the value until the user picks another job.
            std::string job = st.selectbox("Job", {"Single Point", "Geometry Optimization", "Frequency"},
                                           {.key = "job", .index = 1, .help = "Jenis perhitungan"});
            auto picked = st.multiselect("Molekul", {"Water", "Ethanol", "Benzene"}, {.key = "mols"});
            std::string level = st.select_slider("Tingkat", {"rendah", "sedang", "tinggi"}, {.key = "level", .index = 1});
            // The slider runs from 0.005 to 0.1 in steps of 0.005, starting at 0.03, and shows
            // three decimals.
            double iso = st.slider("Isovalue", {.key = "iso", .min_value = 0.005, .max_value = 0.1, .value = 0.03,
                                                .step = 0.005, .format = "%.3f"});
            st.write("Job: " + job + " · molekul: " + std::to_string(picked.size()) + " · tingkat: " + level +
                     " · isovalue: " + float_repr(iso));
        }
        {
            auto scope = st.within(left_right[1]);
            // The charge is held within -5 to 5, both by the browser check and when a stored value
            // is read back.
            long long charge = st.number_input_int("Muatan", {.key = "charge", .min_value = -5, .max_value = 5});
            // Only a lower bound is set, so any finite temperature of 0 or more is accepted.
            double temp = st.number_input("Suhu (K)", {.key = "temp", .min_value = 0, .value = 298.15, .step = 0.5});
            bool on = st.checkbox("Aktifkan opsi", false, {.key = "flag"});
            std::string note = st.text_area("Catatan", {.key = "note", .height = 80});
            std::string orient = st.radio("Orientasi", {"A", "B"}, {.key = "orient", .horizontal = true});
            st.write("Muatan " + std::to_string(charge) + ", suhu " + float_repr(temp) + ", opsi " +
                     (on ? "aktif" : "mati") + ", catatan " + std::to_string(note.size()) + " karakter, " + orient);
        }
        st.success("Berhasil", "✅");
        st.info("Informasi");
        st.warning("Peringatan");
        st.error("Kesalahan");
        // The toast travels with the run's response rather than as an element of the tree.
        if (st.button("Tampilkan toast", {.key = "toast"})) st.toast("Ini toast", "🍞");
        // The exception ends the run early. An exception element is appended to the main area, and
        // no widget state is dropped.
        if (st.button("Lempar pengecualian", {.key = "raise"})) throw std::runtime_error("Contoh kegagalan di halaman");
    } else if (view == "Tata letak") {
        auto tabs = st.tabs({"Satu", "Dua"});
        tabs[0].write("Isi tab satu");
        tabs[1].write("Isi tab dua");
        auto exp = st.expander("Rincian", false);
        exp.code("int main() { return 0; }", "cpp");
        exp.json(Json{{"a", 1}, {"b", {1, 2, 3}}});
        auto box = st.container(true);
        box.metric("Energi", "-76.0 Ha", "-0.1");
        box.progress(0.4, "Kemajuan 40%");
        // The PNG bytes go to the media store, and the image element carries only the URL that
        // comes back. It is drawn 40 wide.
        st.image(std::string(reinterpret_cast<const char*>(TINY_PNG), sizeof TINY_PNG), {.caption = "PNG", .width = 40});
        st.divider();
    } else if (view == "Banyak elemen") {
        // 300 elements, for timing how fast the browser applies a page run.
        const std::vector<std::string> jobs = {"Single Point", "Gradient", "Geometry Optimization", "Frequency"};
        auto many = st.columns(3);
        // Sixty rows of five elements each make 300. i % 3 deals them round-robin over the three
        // columns.
        for (int i = 0; i < 60; ++i) {
            Container& c = many[static_cast<size_t>(i % 3)];
            const std::string n = std::to_string(i);
            c.caption("Molekul " + n + " — H₂O");
            // Every key ends in the row number, so none of the sixty copies clash as duplicate
            // keys.
            c.text_input("Nama " + n, {.key = "many_name_" + n, .value = "Water"});
            c.selectbox("Job " + n, jobs, {.key = "many_job_" + n, .index = 2});
            c.checkbox("Pilih " + n, true, {.key = "many_pick_" + n});
            c.number_input_int("Muatan " + n, {.key = "many_charge_" + n, .min_value = -10, .max_value = 10});
        }
    } else {
        // Two object rows with the same four keys give a four-column table. The widgets below use
        // these same rows.
        Json rows = Json::array({{{"Pilih", true}, {"Nama", "Water"}, {"Muatan", 0}, {"Formula", "H2O"}},
                                 {{"Pilih", false}, {"Nama", "Ethanol"}, {"Muatan", 0}, {"Formula", "C2H6O"}}});
        // Pilih becomes a checkbox column, Muatan a number column limited to -5..5, and Formula is
        // read-only.
        Json edited = st.data_editor(rows, {.key = "editor",
                                            .columns = {{.name = "Pilih", .kind = "checkbox"},
                                                        {.name = "Muatan", .kind = "number", .min_value = -5,
                                                         .max_value = 5}},
                                            .disabled_columns = {"Formula"}});
        int ticked = 0;
        // Each edited row still has its Pilih key, because edits only overwrite keys that a row
        // already has.
        for (const auto& r : edited) ticked += r["Pilih"].get<bool>() ? 1 : 0;
        // edited[0] exists because the rows above always hold two entries.
        st.write("Baris dipilih: " + std::to_string(ticked) + "; nama pertama: " + edited[0]["Nama"].get<std::string>());
        // With single-row selection the dataframe becomes a widget. It returns the selected row
        // indices, which is an empty list before any click.
        auto sel = st.dataframe(rows, {.key = "frame", .select_single_row = true});
        st.write(sel.empty() ? std::string("Tidak ada baris terpilih") : "Baris terpilih: " + std::to_string(sel[0]));
        st.table(rows);
    }
}

}  // namespace bx::ui
