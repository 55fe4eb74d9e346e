// Sections: reading the run folder · tables · archive · orbital view · the monitor.
#include "results/monitor.h"

#include "core/catalogs.h"
#include "core/csv.h"
#include "core/errors.h"
#include "core/text.h"
#include "engines/viewers/viewers.h"
#include "jobs/worker.h"
#include "structures/depict.h"
#include "structures/structures.h"
#include "ui/pages/job_control.h"
#include "ui/pages/widgets.h"
#include "ui/toolkit/toolkit.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace bx::results {
namespace {

// ---------------------------------------------------------------- reading


std::optional<std::string> read_whole(const fs::path& path) {
    // Returns nullopt only when the file cannot be opened; the bytes go through utf8_replace
    // before they are shown as text.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return utf8_replace(data);
}

// Raw bytes with no UTF-8 pass, for content such as the ZIP archive.
std::optional<std::string> read_whole_binary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixed-point with the given number of decimals, e.g. fmt(0.03, 3) gives "0.030".
std::string fmt(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::optional<double> num(const Json& r, const char* key) { return json_number(r, key); }

// Shows "n/a" when the value is missing; e.g. metric(-2.5, 6, "eV") gives "-2.500000 eV".
std::string metric(const std::optional<double>& v, int decimals, const char* unit) {
    return v ? fmt(*v, decimals) + " " + unit : "n/a";
}

// Returns the text "None" for a missing key, and json_str of the value otherwise.
std::string str_or_none(const Json& r, const char* key) {
    auto it = r.find(key);
    return it == r.end() ? "None" : json_str(*it);
}

// Marks results whose energy is a MOPAC heat of formation; the tables then leave the
// electronic-energy cells empty.
bool is_hof(const Json& r) { return r.value("energy_kind", std::string()) == "mopac_heat_of_formation"; }

// A static empty object, so the returned reference stays valid when the result has no energy
// object.
const Json& energy_of(const Json& r) {
    static const Json empty = Json::object();
    auto it = r.find("energy");
    return it != r.end() && it->is_object() ? *it : empty;
}

// A missing number becomes JSON null, so the table shows an empty cell instead of a made-up zero.
Json cell(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A static empty array, so callers can iterate or call empty() on any result without checking the
// key first.
const Json& rows(const Json& r, const char* key) {
    static const Json empty = Json::array();
    auto it = r.find(key);
    return it != r.end() && it->is_array() ? *it : empty;
}

}  // namespace

// Returns nullopt when the file cannot be opened, and "" for an empty file.
std::optional<std::string> read_log_tail(const fs::path& path, size_t max_lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    std::string tail;
    std::streamoff chunk = 64 * 1024;
    // Grow the window from the end until it holds enough lines or the whole file.
    while (true) {
        // The window starts at 64 KiB from the end and grows fourfold (256 KiB, 1 MiB, ...) until
        // it holds more than max_lines + 1 newlines or reaches the start. The extra newline is
        // needed because the first line of the window may be cut off.
        std::streamoff start = std::max<std::streamoff>(0, size - chunk);
        in.seekg(start);
        tail.assign(static_cast<size_t>(size - start), '\0');
        in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        size_t lines = static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n'));
        if (start == 0 || lines > max_lines + 1) break;
        chunk *= 4;
    }
    // A final newline is dropped so the count below goes back from the last real line.
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    size_t pos = tail.size();
    // Walks back max_lines newlines. Example: "a\nb\nc" with max_lines 2 stops at the newline at
    // index 1, so the tail becomes "b\nc". With fewer lines pos becomes npos and the whole window
    // is kept.
    for (size_t n = 0; n < max_lines && pos != std::string::npos; ++n) {
        pos = pos == 0 ? std::string::npos : tail.rfind('\n', pos - 1);
    }
    if (pos != std::string::npos) tail = tail.substr(pos + 1);
    return utf8_replace(tail);
}

// ---------------------------------------------------------------- tables

Json summary_row(const Json& r) {
    // One row of the summary table and its CSV. Heat-of-formation results leave the three energy
    // columns null and fill the ΔHf columns instead; other results do the opposite.
    const Json& e = energy_of(r);
    const bool hof = is_hof(r);
    auto hof_kcal = num(r, "mopac_heat_of_formation_kcal_mol");
    Json row = Json::object();
    row["Proyek"] = r.value("project_name", Json(nullptr));
    row["Molekul"] = r.value("name", Json(nullptr));
    row["Formula"] = r.value("formula", Json(nullptr));
    row["Program"] = r.value("backend", Json(nullptr));
    row["Metode"] = r.value("method", Json(nullptr));
    row["Basis"] = r.value("basis", Json(nullptr));
    row["Jenis energi"] = r.value("energy_label", Json("Total electronic energy"));
    row["Energi (Eh/a.u.)"] = hof ? Json(nullptr) : cell(num(e, "hartree"));
    row["Energi (eV)"] = hof ? Json(nullptr) : cell(num(e, "ev"));
    row["Energi (kJ/mol)"] = hof ? Json(nullptr) : cell(num(e, "kj_mol"));
    row["\u0394Hf MOPAC (kcal/mol)"] = hof ? cell(hof_kcal) : Json(nullptr);
    // The kJ/mol value is derived with KCAL_TO_KJ and only when the kcal value exists.
    row["\u0394Hf MOPAC (kJ/mol)"] = hof && hof_kcal ? Json(*hof_kcal * KCAL_TO_KJ) : Json(nullptr);
    row["Gap (eV)"] = r.value("gap_ev", Json(nullptr));
    // The vector is built as text, with "None" for each missing component.
    row["Dipole vector (D)"] = "(" + str_or_none(r, "dipole_x_d") + ", " + str_or_none(r, "dipole_y_d") + ", " +
                               str_or_none(r, "dipole_z_d") + ")";
    row["Dipole magnitude (D)"] = r.value("dipole_total_d", Json(nullptr));
    row["Add-On"] = r.value("addon", Json("None"));
    row["RMS gradien (Eh/Bohr)"] = r.value("grad_rms_au", Json(nullptr));
    // Missing frequency counts show as 0 rather than empty.
    row["Mode frekuensi"] = r.value("frequency_count", Json(0));
    row["Frekuensi imajiner"] = r.value("imaginary_frequency_count", Json(0));
    return row;
}

Json parameter_rows(const Json& r) {
    const Json& e = energy_of(r);
    const bool hof = is_hof(r);
    auto hof_kcal = num(r, "mopac_heat_of_formation_kcal_mol");
    Json out = Json::array();
    auto add = [&](const char* name, const Json& value) {
        // Every value is stored as text: null becomes "", strings are kept as they are, and
        // anything else goes through json_str, so the Nilai column holds only strings.
        out.push_back(Json{{"Parameter", name}, {"Nilai", value.is_null() ? Json("") : value.is_string() ? value : Json(json_str(value))}});
    };
    auto field = [&](const char* key) { return r.value(key, Json(nullptr)); };
    const Json mep = r.value("mep_stats", Json::object());
    add("Nama proyek", field("project_name"));
    add("Program ZV", field("backend"));
    add("Metode", field("method"));
    add("Basis", field("basis"));
    add("Job", field("job"));
    add("Optimizer", field("optimizer"));
    add("Formula", field("formula"));
    add("SMILES", field("smiles"));
    add("InChI", field("inchi"));
    add("InChIKey", field("inchikey"));
    add("Jenis energi", r.value("energy_label", Json("Total electronic energy")));
    // Pairs of row label and key in the energy object.
    const char* energy_rows[][2] = {{"Energi final (Eh/Hartree)", "hartree"}, {"Energi final (a.u.)", "au"},
                                    {"Energi final (eV)", "ev"},               {"Energi final (kJ/mol)", "kj_mol"},
                                    {"Energi final (kcal/mol)", "kcal_mol"},    {"Energi final (cm\u207b\u00b9)", "cm-1"}};
    // For heat-of-formation results all six energy rows are empty.
    for (auto& [label, key] : energy_rows) add(label, hof ? Json(nullptr) : cell(num(e, key)));
    // The kcal/mol row is filled whenever the value exists, while the kJ/mol row below also
    // requires a heat-of-formation result.
    add("\u0394Hf MOPAC (kcal/mol)", cell(hof_kcal));
    add("\u0394Hf MOPAC (kJ/mol)", hof && hof_kcal ? Json(*hof_kcal * KCAL_TO_KJ) : Json(nullptr));
    add("\u0394E optimasi (Eh)", field("delta_e_h"));
    // Shown as "index = energy eV", with "None" in place of any missing part.
    add("HOMO", str_or_none(r, "homo_index") + " = " + str_or_none(r, "homo_ev") + " eV");
    add("LUMO", str_or_none(r, "lumo_index") + " = " + str_or_none(r, "lumo_ev") + " eV");
    add("Dipole vector (D)", "[" + str_or_none(r, "dipole_x_d") + ", " + str_or_none(r, "dipole_y_d") + ", " +
                                 str_or_none(r, "dipole_z_d") + "]");
    add("Dipole magnitude (D)", field("dipole_total_d"));
    add("MEP min/max/mean (a.u.)", str_or_none(mep, "min") + " / " + str_or_none(mep, "max") + " / " + str_or_none(mep, "mean"));
    add("Add-On", r.value("addon", Json("None")));
    add("Add-On status", r.value("addon_meta", Json::object()).value("status", Json("")));
    add("RMS gradien (Eh/Bohr)", field("grad_rms_au"));
    add("Maks gradien (Eh/Bohr)", field("grad_max_au"));
    add("Jumlah mode frekuensi", field("frequency_count"));
    add("Frekuensi imajiner", field("imaginary_frequency_count"));
    add("Catatan backend", field("backend_note"));
    return out;
}

// ---------------------------------------------------------------- archive

void zip_folder(const fs::path& folder, const fs::path& zip_path) {
    // The archive is built under a .tmp name and renamed at the end, so zip_path never holds a
    // partly written archive.
    fs::path tmp = zip_path;
    tmp += ".tmp";
    int err = 0;
    zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw Error("ZIP tidak dapat dibuat: " + zip_path.string());
    std::vector<fs::path> files;
    // Only regular files are added, with their paths relative to folder. run_archive puts the ZIP
    // beside the run folder, so the archive does not include itself.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorted so the entry order in the archive does not depend on the directory iteration order.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::string name = fs::relative(f, folder).generic_string();
        zip_source_t* src = zip_source_file(z, f.c_str(), 0, -1);
        // On success libzip takes ownership of src; on any failure the source is freed here, the
        // archive is discarded and the temporary file is removed before the throw.
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            if (src) zip_source_free(src);
            zip_discard(z);
            fs::remove(tmp);
            throw Error("ZIP tidak dapat dibuat: " + name);
        }
    }
    // zip_close is the step that actually reads the sources and writes the file, so errors in
    // reading files can also surface here.
    if (zip_close(z) != 0) {
        zip_discard(z);
        fs::remove(tmp);
        throw Error("ZIP tidak dapat ditulis: " + zip_path.string());
    }
    fs::rename(tmp, zip_path);
}

// ---------------------------------------------------------------- orbital view

void render_frontier_orbital_selector(ui::Page& st, ui::Container& c, const Json& result, const std::string& key_prefix,
                                      const fs::path& result_folder) {
    // One row each for HOMO and LUMO, each paired with its cube path if one was found.
    auto rows_and_cubes = frontier_rows(result, result_folder);
    c.markdown("#### Orbital frontier 3D interaktif");
    c.caption("Klik baris HOMO atau LUMO. Biru dan merah menunjukkan dua fase fungsi gelombang orbital, bukan muatan "
              "positif dan negatif.");
    Json table = Json::array();
    for (const auto& r : rows_and_cubes) table.push_back(r.row);
    auto selected = c.dataframe(table, {.key = key_prefix + "_frontier_orbital_table", .select_single_row = true});
    if (selected.empty()) {
        c.info("Pilih salah satu baris HOMO atau LUMO untuk membuka gambar orbital 3D.");
        return;
    }
    // An index outside the rows is ignored without any message.
    if (selected[0] < 0 || selected[0] >= static_cast<int>(rows_and_cubes.size())) return;
    const auto& row = rows_and_cubes[static_cast<size_t>(selected[0])];
    const std::string label = row.row["Orbital"].get<std::string>();
    // The lowercase label keeps widget keys separate for the two orbitals.
    std::string lower = label == "HOMO" ? "homo" : "lumo";
    if (!row.cube) {
        c.warning("Cube " + label + " tidak tersedia. Visualisasi orbital hanya dibuat untuk hasil PySCF yang berhasil "
                  "menghasilkan berkas HOMO/LUMO cube.");
        return;
    }
    std::error_code ec;
    auto size = fs::file_size(*row.cube, ec);
    // The limit applies only when the size could be read; if stat fails, the read below reports
    // the error instead.
    if (!ec && size > CUBE_DISPLAY_LIMIT_BYTES) {
        c.error("Cube " + label + " melebihi batas tampilan interaktif 100 MB.");
        return;
    }
    std::vector<std::string> iso_options;
    // Twenty options from 0.005 to 0.100 in steps of 0.005; index 5 is "0.030", which matches the
    // default isovalue of orbital_cube_3d_html.
    for (int i = 1; i <= 20; ++i) iso_options.push_back(fmt(i * 0.005, 3));
    std::string iso = c.select_slider("Isovalue " + label, iso_options,
                                      {.key = key_prefix + "_" + lower + "_isovalue", .index = 5,
                                       .help = "Nilai lebih kecil menampilkan lobus lebih luas; nilai lebih besar "
                                               "menampilkan daerah amplitudo lebih tinggi."});
    // Four cube texts at most, keyed so that a rewritten file is read again.
    static ui::DataCache<std::shared_ptr<const std::string>> cubes(std::chrono::milliseconds::zero(), 4);
    std::shared_ptr<const std::string> text;
    try {
        // The cache key joins path, mtime and size, so a rewritten cube gets a new key and is read
        // again.
        auto mtime = fs::last_write_time(*row.cube).time_since_epoch().count();
        text = cubes.get(row.cube->string() + "|" + std::to_string(mtime) + "|" + std::to_string(size), [&] {
            auto t = read_whole(*row.cube);
            // The throw is caught below and shown on the page as a read error.
            if (!t) throw Error("berkas tidak dapat dibuka");
            return std::make_shared<const std::string>(std::move(*t));
        });
    } catch (const std::exception& e) {
        c.error("Cube " + label + " tidak dapat dibaca: " + e.what());
        return;
    }
    // The selected option text is turned back into a number; the atoms come from the result's MOL
    // block.
    auto html = orbital_cube_3d_html(result.value("mol", std::string()), *text, label, std::strtod(iso.c_str(), nullptr));
    if (!html) {
        c.error("Visualisasi 3D " + label + " gagal dibuat oleh 3Dmol.js.");
        return;
    }
    c.markdown("##### " + label + " \u2014 " + json_str(row.row["Energi (eV)"]) + " eV");
    pages::render_interactive_html(c, *html, 580);
    c.caption("Kontrol: seret dengan mouse untuk memutar; roda mouse atau pinch untuk memperbesar/memperkecil; klik dua "
              "kali untuk memusatkan tampilan.");
    // Offers the same cached text that was drawn, under the cube's own file name.
    c.download_button("\u2b07 Unduh cube " + label, *text, row.cube->filename().string(), "text/plain",
                      {.key = key_prefix + "_" + lower + "_cube_download", .full_width = true});
    (void)st;
}

// ---------------------------------------------------------------- the monitor

namespace {

// Cube texts for the download buttons, read once per file version so that a
// monitor tick does not re-read megabytes of cubes.
std::shared_ptr<const std::string> cached_file_text(const fs::path& p) {
    // Returns nullptr when the file cannot be stat'ed or read; the key joins path, mtime and size,
    // as for the orbital cubes.
    static ui::DataCache<std::shared_ptr<const std::string>> texts(std::chrono::minutes(10), 32);
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return nullptr;
    auto mtime = fs::last_write_time(p, ec).time_since_epoch().count();
    return texts.get(p.string() + "|" + std::to_string(mtime) + "|" + std::to_string(size), [&] {
        auto t = read_whole(p);
        return t ? std::make_shared<const std::string>(std::move(*t)) : nullptr;
    });
}

// results.json parsed once per version of the file: the worker replaces it
// after each molecule, while the monitor reads it every second.
std::shared_ptr<const Json> cached_results(const fs::path& path) {
    // A missing results.json gives an empty object, so the monitor shows no results instead of
    // failing.
    static ui::DataCache<std::shared_ptr<const Json>> parsed(std::chrono::minutes(10), 8);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::make_shared<const Json>(Json::object());
    auto mtime = fs::last_write_time(path, ec).time_since_epoch().count();
    return parsed.get(path.string() + "|" + std::to_string(mtime) + "|" + std::to_string(size),
                      [&] { return std::make_shared<const Json>(read_json_safe(path, Json::object())); });
}

// The run's ZIP is rebuilt only when the run folder's records changed since
// the last build; an identical archive is not written again on every page run.
std::optional<std::string> run_archive(const fs::path& run) {
    // The lock is held for the whole build, so two sessions never write the same temporary file at
    // once.
    static std::mutex mutex;
    static std::map<std::string, std::string> built;  // zip path -> fingerprint
    std::string fingerprint;
    // The fingerprint is the mtimes of four record files; a missing file counts as 0. Other files
    // in the folder do not affect it.
    for (const char* f : {"status.json", "results.json", "summary.log", "progress.log"}) {
        std::error_code ec;
        auto t = fs::last_write_time(run / f, ec);
        fingerprint += std::to_string(ec ? 0 : t.time_since_epoch().count()) + ";";
    }
    // The archive lives beside the run folder as "<folder name>.zip".
    fs::path zip = run.parent_path() / (run.filename().string() + ".zip");
    std::lock_guard lock(mutex);
    // On the first call operator[] inserts an empty fingerprint, which never matches, so the
    // archive is built. A deleted ZIP is rebuilt even when the fingerprint matches.
    if (built[zip.string()] != fingerprint || !fs::exists(zip)) {
        zip_folder(run, zip);
        built[zip.string()] = fingerprint;
    }
    // nullopt if the archive cannot be read back.
    return read_whole_binary(zip);
}

// One chart series from two columns of a table ("" for y: none).
Json column_series(const std::string& label, const Json& table, const char* x_key, const char* y_key) {
    // Rows that are not objects are skipped. Missing cells become null, and every y is null when
    // y_key is "".
    Json x = Json::array(), y = Json::array();
    for (const auto& row : table) {
        if (!row.is_object()) continue;
        x.push_back(row.value(x_key, Json(nullptr)));
        y.push_back(*y_key ? row.value(y_key, Json(nullptr)) : Json(nullptr));
    }
    return Json{{"label", label}, {"x", x}, {"y", y}};
}

// Shown as a numbered list when the session has no run folder yet.
const char* const LANDING[] = {
    "Input dari preset, SMILES, InChI, file lokal, dan upload.",
    "Geometri awal 3D dari RDKit dengan pra-optimasi MMFF94/UFF opsional.",
    "HF, DFT, MP2, PySCF semiempirik, MOPAC, xTB, dan ORCA.",
    "Lebih dari 20 basis set dengan bawaan def2-SVP.",
    "Lima jenis job: single point, gradien, optimasi geometri, optimasi + gradien final, dan frekuensi.",
    "Optimizer geomeTRIC, PyBerny, dan ASE (opsional).",
    "Energi dalam Hartree, eV, kJ/mol, kcal/mol, dan cm\u207b\u00b9.",
    "XYZ, MOL, SDF, dan PDB final dengan konektivitas input.",
    "Log, `config.json`, manifest input, checkpoint PySCF, dan tabel CSV.",
    "Nama proyek memisahkan folder dan nama file; worker terpisah dengan tombol Stop.",
};

// Builds nine tabs, addressed by index. P and M are slugs used in download file names, and i keeps
// widget keys distinct between molecules on the same page.
void molecule_tabs(ui::Page& st, const Json& r, size_t idx, const fs::path& run_folder) {
    const std::string name = r.value("name", std::string());
    const std::string P = safe_slug(r.value("project_name", std::string("ZV_Project")));
    const std::string M = safe_slug(name);
    const std::string i = std::to_string(idx);
    auto tabs = st.tabs({"Struktur final 3D", "Koordinat", "Geometri lengkap", "Orbital", "Muatan Mulliken", "Frekuensi",
                         "Add-On", "QSAR/QSPR", "File struktur & cube"});
    const std::string mol = r.value("mol", std::string());
    // The 3D view and the 2D drawing appear only when the MOL block parses.
    if (MolPtr parsed = mol_from_molblock(mol)) {
        if (auto html = mol_3d_html(mol)) pages::render_interactive_html(tabs[0], *html, 470);
        try {
            static ui::DataCache<std::string> svgs(std::chrono::minutes(30), 128);
            // Keyed by size and the whole MOL block; if drawing throws, the 2D picture is left out
            // without a message.
            std::string svg = svgs.get("600x360|" + mol, [&] { return mol_to_svg_2d(*parsed, 600, 360); });
            tabs[0].markdown("<div>" + svg + "</div>", true);
            tabs[0].caption("Konektivitas/ikatan final");
        } catch (const std::exception&) {
        }
    }
    tabs[1].table(rows(r, "coords"));
    tabs[2].markdown("**Semua panjang ikatan**");
    tabs[2].table(rows(r, "bond_lengths"));
    tabs[2].markdown("**Semua sudut ikatan**");
    tabs[2].table(rows(r, "bond_angles"));
    tabs[2].markdown("**Semua sudut dihedral**");
    tabs[2].table(rows(r, "dihedral_angles"));
    // The energy chart appears only when there is an optimization history.
    if (const Json& history = rows(r, "optimization_energy_history"); !history.empty()) {
        tabs[2].markdown("**Riwayat energi optimasi**");
        tabs[2].chart("line", Json::array({column_series("Energi", history, "Step", "Energy (Eh)")}), "Langkah",
                      "Energi (Eh)");
    }
    // The CSV button is shown even when there are no optimization rows.
    tabs[2].download_button("\u2b07 Unduh optimasi: geometri lengkap + semua energi CSV",
                            rows_to_csv(rows(r, "optimization_geometry_energies")),
                            P + "__" + M + "_optimization_geometry_energies.csv", "text/csv",
                            {.key = "geo_csv_" + i});
    if (rows(r, "orbitals").empty()) {
        tabs[3].info("Backend ini tidak menyediakan tabel orbital lengkap melalui adapter aplikasi.");
    } else {
        // The prefix includes the run folder, the index and the molecule slug, so orbital
        // selections from different runs or molecules do not share widget state.
        std::string prefix = "result_" + safe_slug(run_folder.filename().string()) + "_" + i + "_" + M;
        render_frontier_orbital_selector(st, tabs[3], r, prefix);
        tabs[3].expander("Tabel lengkap seluruh energi orbital", false).table(rows(r, "orbitals"));
    }
    if (rows(r, "charges").empty()) tabs[4].info("Muatan Mulliken tidak tersedia untuk backend/metode ini melalui adapter aplikasi.");
    else tabs[4].table(rows(r, "charges"));
    if (rows(r, "frequencies").empty()) {
        tabs[5].info("Frekuensi vibrasi tidak dihitung untuk job/backend ini.");
    } else {
        // No intensities here: every mode is a stick of height 1.
        Json sticks = column_series("Mode", rows(r, "frequencies"), "Frequency (cm-1)", "");
        sticks["y"] = Json::array();
        for (size_t k = 0; k < sticks["x"].size(); ++k) sticks["y"].push_back(1.0);
        tabs[5].chart("stick", Json::array({sticks}), "Frekuensi (cm\u207b\u00b9)", "Mode", 200);
        tabs[5].table(rows(r, "frequencies"));
        tabs[5].download_button("\u2b07 Unduh frekuensi CSV", rows_to_csv(rows(r, "frequencies")),
                                P + "__" + M + "_frequencies.csv", "text/csv", {.key = "freq_csv_" + i});
        // A non-zero count gives a warning; zero gives a success message.
        long long imaginary = r.value("imaginary_frequency_count", 0LL);
        if (imaginary != 0)
            tabs[5].warning("Terdapat " + std::to_string(imaginary) + " frekuensi imajiner (nilai negatif). Periksa "
                            "apakah geometri merupakan minimum atau keadaan transisi.");
        else
            tabs[5].success("Tidak ada frekuensi imajiner pada mode yang terlaporkan.");
    }
    // Without an addon_meta object, a small placeholder is built from the addon name with status
    // "n/a".
    Json meta = r.contains("addon_meta") && r["addon_meta"].is_object()
                    ? r["addon_meta"]
                    : Json{{"name", r.value("addon", std::string("None"))}, {"status", "n/a"}};
    tabs[6].json(meta, false);
    const Json& addon_rows = rows(r, "addon_results");
    const Json& thermo = rows(r, "thermochemistry");
    // The UV-Vis chart appears only when the first row has both the wavelength and the oscillator
    // strength columns.
    if (!addon_rows.empty() && addon_rows[0].is_object() && addon_rows[0].contains("Wavelength (nm)") &&
        addon_rows[0].contains("Oscillator Strength"))
        tabs[6].chart("stick", Json::array({column_series("UV-Vis", addon_rows, "Wavelength (nm)", "Oscillator Strength")}),
                      "Panjang gelombang (nm)", "Kekuatan osilator");
    tabs[6].table(addon_rows);
    tabs[6].download_button("\u2b07 Unduh hasil Add-On CSV", rows_to_csv(addon_rows), P + "__" + M + "_addon_results.csv",
                            "text/csv", {.key = "addon_csv_" + i});
    tabs[6].markdown("**Thermochemistry**");
    tabs[6].table(thermo);
    if (addon_rows.empty() && thermo.empty() && r.value("addon", std::string("None")) == "None")
        tabs[6].info("Add-On = None; tidak ada komputasi tambahan yang dipilih.");
    const Json& desc = rows(r, "qsar_qspr_descriptors");
    if (desc.empty()) {
        tabs[7].info("Deskriptor QSAR/QSPR tidak tersedia untuk hasil ini.");
    } else {
        tabs[7].caption("Jumlah descriptor: " + std::to_string(desc.size()) +
                        " (RDKit 2D/3D + descriptor ZV/conceptual-DFT bila tersedia).");
        tabs[7].table(desc);
        tabs[7].download_button("\u2b07 Unduh deskriptor QSAR/QSPR CSV", rows_to_csv(desc),
                                P + "__" + M + "_qsar_qspr_descriptors.csv", "text/csv", {.key = "qsar_csv_" + i});
    }
    tabs[8].caption("MOL/SDF/PDB mempertahankan tabel ikatan/konektivitas; PySCF juga menghasilkan density/MEP/HOMO/LUMO "
                    "Gaussian cube.");
    auto files = tabs[8].columns(4);
    // Each entry holds the result key and file extension, the MIME type and the button label.
    const char* formats[][3] = {{"xyz", "chemical/x-xyz", "\u2b07 XYZ"},
                                {"mol", "chemical/x-mdl-molfile", "\u2b07 MOL"},
                                {"sdf", "chemical/x-mdl-sdfile", "\u2b07 SDF"},
                                {"pdb", "chemical/x-pdb", "\u2b07 PDB"}};
    // A missing structure key gives an empty download.
    for (size_t k = 0; k < 4; ++k)
        files[k].download_button(formats[k][2], r.value(formats[k][0], std::string()),
                                 P + "__" + M + "_final." + formats[k][0], formats[k][1],
                                 {.key = std::string("struct_") + formats[k][0] + "_" + i});
    if (auto cubes = r.find("cube_files"); cubes != r.end() && cubes->is_object() && !cubes->empty()) {
        tabs[8].markdown("**Gaussian cube**");
        // Uses at most four columns. pos counts every entry, including skipped ones, so buttons
        // are placed by their entry's position.
        auto cols = tabs[8].columns(static_cast<int>(std::min<size_t>(4, cubes->size())));
        size_t pos = 0;
        for (auto it = cubes->begin(); it != cubes->end(); ++it, ++pos) {
            if (!it.value().is_string()) continue;
            fs::path p = it.value().get<std::string>();
            std::error_code ec;
            // Paths that are not existing regular files are skipped without a message.
            if (!fs::is_regular_file(p, ec)) continue;
            auto text = cached_file_text(p);
            if (!text) continue;
            cols[pos % cols.size()].download_button("\u2b07 " + it.key(), *text, p.filename().string(), "text/plain",
                                                    {.key = "cube_" + safe_slug(it.key()) + "_" + i});
        }
    }
}

// One refresh of the monitor: it reads status.json and results.json of the session's run and draws
// the status, logs, errors, summary and per-molecule details.
void monitor_pass(ui::Page& st) {
    auto& state = st.session_state();
    std::string run_dir;
    // current_run_dir is preferred; last_run_dir keeps a finished run visible.
    for (const char* key : {"current_run_dir", "last_run_dir"}) {
        Json v = state.get_or(key, nullptr);
        if (v.is_string() && !v.get<std::string>().empty()) {
            run_dir = v.get<std::string>();
            break;
        }
    }
    if (run_dir.empty()) {
        st.subheader("Apa yang dapat dihitung?");
        std::string list;
        for (size_t i = 0; i < std::size(LANDING); ++i) list += std::to_string(i + 1) + ". " + LANDING[i] + "\n";
        st.markdown(list);
        return;
    }
    const fs::path run = run_dir;
    Json status = read_json_safe(run / "status.json", Json::object());
    std::shared_ptr<const Json> saved_ptr = cached_results(run / "results.json");
    const Json& saved = *saved_ptr;
    // A missing or non-string state shows as "starting"; the message falls back the same way.
    const std::string state_text = status.value("state", Json("starting")).is_string()
                                       ? status.value("state", std::string("starting"))
                                       : "starting";
    const std::string message = status.value("message", Json("Menyiapkan...")).is_string()
                                    ? status.value("message", std::string("Menyiapkan..."))
                                    : "Menyiapkan...";
    // Accepts any JSON number and truncates it to an integer; a missing or non-numeric value gives
    // the fallback.
    auto integer = [&](const char* key, long long fallback) {
        auto it = status.find(key);
        return it != status.end() && it->is_number() ? static_cast<long long>(it->get<double>()) : fallback;
    };
    long long current = integer("current", 0);
    long long total = integer("total", 1);
    // A total of 0 becomes 1, so the progress fraction never divides by zero.
    if (total == 0) total = 1;
    Json results = saved.contains("results") && saved["results"].is_array() ? saved["results"] : Json::array();
    Json errors = saved.contains("errors") && saved["errors"].is_array() ? saved["errors"] : Json::array();

    st.subheader("Status job");
    std::string upper = state_text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    st.markdown("**" + upper + "** \u2014 " + message);
    // Clamped to [0, 1]; e.g. current 3 of total 4 gives 0.75, shown as "75.0% — 3/4 molekul
    // selesai".
    double fraction = std::min(1.0, std::max(0.0, static_cast<double>(current) / static_cast<double>(std::max(1LL, total))));
    st.progress(fraction, fmt(fraction * 100, 1) + "% \u2014 " + std::to_string(current) + "/" + std::to_string(total) +
                              " molekul selesai");
    st.code(run.string());

    const std::string folder_name = run.filename().string();
    if (fs::exists(run / "progress.log")) {
        if (auto tail = read_log_tail(run / "progress.log", 120)) {
            // The log box starts open only while the job is running.
            auto box = st.expander("\U0001F4DC Progress log (baris terakhir)", state_text == "running");
            auto cols = box.columns({5, 1});
            cols[0].code(*tail);
            pages::copy_text_component(cols[1], *tail, "\U0001F4CB Salin log", "progress_" + folder_name);
        }
    }
    if (!errors.empty()) {
        std::string text;
        // Up to 2000 lines of error.log are preferred; only when that file cannot be opened is the
        // text built from the error entries.
        if (auto whole = read_log_tail(run / "error.log", 2000)) {
            text = *whole;
        } else {
            for (const auto& e : errors) {
                if (!text.empty()) text += "\n\n";
                text += "[" + e.value("name", std::string()) + "] " + e.value("error", std::string()) + "\n" +
                        e.value("traceback", std::string());
            }
        }
        auto box = st.expander("\u26a0\ufe0f Error (" + std::to_string(errors.size()) + ")", false);
        box.code(text);
        pages::copy_text_component(box, text, "\U0001F4CB Salin error", "errors_" + folder_name);
        for (const auto& e : errors) {
            box.error(e.value("name", std::string()) + ": " + e.value("error", std::string()));
            std::string tb = e.value("traceback", std::string());
            if (!tb.empty()) box.code(tb);
        }
    }

    // After a terminal state, once the session no longer sees the job as running, triggers one
    // full page rerun for each run and state. The marker stored in session state prevents the
    // reruns from repeating.
    auto finish_check = [&] {
        if ((state_text == "completed" || state_text == "failed" || state_text == "stopped") &&
            !pages::is_job_running(state)) {
            std::string marker = run.string() + ":" + state_text;
            if (state.get_or("_finished_job_marker", "") != marker) {
                state.set("_finished_job_marker", marker);
                st.rerun();
            }
        }
    };

    // With no results yet, the finish check still runs, so a job that failed or stopped early
    // still triggers its rerun.
    if (results.empty()) {
        if (state_text == "running")
            st.info("Perhitungan sedang berjalan. Hasil akan muncul setelah molekul pertama selesai.");
        else if (state_text == "failed" || state_text == "stopped")
            st.warning("Belum ada hasil molekul yang selesai.");
        finish_check();
        return;
    }
    if (state_text == "completed") st.success("Perhitungan selesai.");
    if (state_text == "stopped") st.warning("Job dihentikan. Hasil yang sudah selesai tetap disimpan.");

    st.subheader("Ringkasan hasil");
    Json summary = Json::array();
    for (const auto& r : results) summary.push_back(summary_row(r));
    st.table(summary);
    st.download_button("\u2b07 Unduh ringkasan CSV", rows_to_csv(summary), "hasil_zv_summary.csv", "text/csv",
                       {.key = "summary_csv"});
    // The archive is offered only after the job has stopped running, while its files no longer
    // change; any error while building it just leaves the button out.
    if (state_text != "running") {
        try {
            if (auto bytes = run_archive(run))
                st.download_button("\u2b07 Unduh seluruh input/output/log (ZIP)", std::move(*bytes), folder_name + ".zip",
                                   "application/zip", {.key = "run_zip"});
        } catch (const std::exception&) {
        }
    }
    for (size_t idx = 0; idx < results.size(); ++idx) {
        const Json& r = results[idx];
        st.divider();
        st.header(r.value("name", std::string()));
        const Json& e = energy_of(r);
        auto m1 = st.columns(4);
        if (is_hof(r)) {
            auto hof = num(r, "mopac_heat_of_formation_kcal_mol");
            m1[0].metric("\u0394Hf MOPAC", metric(hof, 6, "kcal/mol"));
            // The kJ/mol metric is derived from kcal/mol and shows "n/a" when that value is
            // missing.
            m1[1].metric("\u0394Hf MOPAC", metric(hof ? std::optional<double>(*hof * KCAL_TO_KJ) : std::nullopt, 6, "kJ/mol"));
        } else {
            m1[0].metric("Energi total", metric(num(e, "hartree"), 10, "Eh"));
            m1[1].metric("Energi", metric(num(e, "ev"), 6, "eV"));
        }
        m1[2].metric("HOMO", metric(num(r, "homo_ev"), 6, "eV"));
        m1[3].metric("Gap HOMO\u2013LUMO", metric(num(r, "gap_ev"), 6, "eV"));
        auto m2 = st.columns(4);
        m2[0].metric("Momen dipol", metric(num(r, "dipole_total_d"), 6, "D"));
        m2[1].metric("Jumlah atom", str_or_none(r, "natm"));
        m2[2].metric("Muatan", str_or_none(r, "charge"));
        m2[3].metric("Multiplicitas", str_or_none(r, "multiplicity"));
        st.table(parameter_rows(r));
        molecule_tabs(st, r, idx, run);
    }
    finish_check();
}

}  // namespace

// The fragment gets an interval of 1.0 while the session's job is running and 0.0 otherwise; the
// note below is drawn outside the fragment.
void render_monitor_and_results(ui::Page& st) {
    const bool running = pages::is_job_running(st.session_state());
    st.fragment("zv_monitor", running ? 1.0 : 0.0, [](ui::Page& page) { monitor_pass(page); });
    st.caption("Catatan: tombol Stop menghentikan pada checkpoint aman. SCF PySCF diperiksa per iterasi, optimasi "
               "diperiksa per langkah, dan proses MOPAC/xTB/ORCA dapat diterminasi langsung.");
}

}  // namespace bx::results
