/*
 * Builds standalone HTML pages that draw molecules and orbital cubes with 3Dmol.js, and finds
 * HOMO/LUMO cube files for a result. The two page builders embed their text through js_string and
 * wrap their script in page, which loads the viewer script, shows a message if it fails to load,
 * then zooms and renders. resolve_frontier_cube_path first tries cube_files recorded in the
 * result, then searches candidate folders by file-name patterns. frontier_rows calls it for HOMO
 * and LUMO and pairs each table row with the path it finds.
 */
#include "viewers.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

namespace bx {
namespace {

// A JS string literal that cannot close the surrounding script element.
std::string js_string(const std::string& text) {
    // After JSON encoding, each "</" becomes "<\/". JavaScript reads this as the same two
    // characters, but the HTML parser cannot take it as a closing tag: "a</script>" becomes
    // "a<\/script>".
    std::string s = dump_json(Json(text), -1);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// body_script runs after viewer exists and before zoomTo and render. background and
// VIEWER_SCRIPT_PATH are inserted without escaping.
std::string page(int width, int height, const std::string& body_script, const std::string& background) {
    std::string w = std::to_string(width), h = std::to_string(height);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<script src=\"" + std::string(VIEWER_SCRIPT_PATH) +
           "\"></script>\n</head><body style=\"margin:0\">\n<div id=\"viewer\" style=\"width:" + w + "px;max-width:100%;height:" + h +
           "px;position:relative\"></div>\n<script>\n(function () {\n"
           "  if (typeof $3Dmol === 'undefined') {\n"
           "    document.getElementById('viewer').textContent = '3Dmol.js tidak dapat dimuat.';\n"
           "    return;\n  }\n"
           "  var viewer = $3Dmol.createViewer(document.getElementById('viewer'), {backgroundColor: '" + background +
           "'});\n" + body_script + "  viewer.zoomTo();\n  viewer.render();\n})();\n</script>\n</body></html>\n";
}

std::string upper(std::string s) {
    // Maps case byte by byte. The unsigned char cast keeps UTF-8 bytes out of the negative range
    // that toupper and tolower cannot take.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}


bool is_file(const fs::path& p) {
    std::error_code ec;
    // Missing files and access errors read as false instead of throwing.
    return fs::is_regular_file(p, ec);
}

// "*{part}*.cube" on a file name, case-sensitive as on the disk.
bool contains_before_ext(const std::string& name, const std::string& part) {
    // ".cube" is cut off before searching. "x.homo.cube" matches "homo", but part "cube" cannot
    // match through the extension.
    return name.ends_with(".cube") && name.substr(0, name.size() - 5).find(part) != std::string::npos;
}

}  // namespace

std::optional<std::string> mol_3d_html(const std::string& molblock, int width, int height) {
    // Text counts as a molfile if it holds any one of "M  END", V2000 or V3000. Otherwise nullopt
    // is returned.
    if (molblock.find("M  END") == std::string::npos && molblock.find("V2000") == std::string::npos &&
        molblock.find("V3000") == std::string::npos)
        return std::nullopt;
    std::string script = "  viewer.addModel(" + js_string(molblock) +
                         ", 'mol');\n  viewer.setStyle({}, {stick: {}, sphere: {scale: 0.28}});\n";
    return page(width, height, script, "white");
}

std::optional<std::string> orbital_cube_3d_html(const std::string& mol_block, const std::string& cube_text,
                                                const std::string& orbital_label, double iso_value, int width,
                                                int height) {
    // An empty cube or a non-finite iso gives nullopt. orbital_label is unused.
    if (cube_text.empty() || !std::isfinite(iso_value)) return std::nullopt;
    (void)orbital_label;
    // The sign is dropped, so surfaces are drawn at +iso in blue and −iso in red, showing both
    // phases. An iso_value of −0.02 draws at 0.02 and −0.02.
    double iso = std::fabs(iso_value);
    std::string iso_text = float_repr(iso);
    std::string script = "  var cube = " + js_string(cube_text) + ";\n";
    // Without a mol block, the atoms are read from the cube itself.
    script += mol_block.empty() ? "  viewer.addModel(cube, 'cube');\n"
                                : "  viewer.addModel(" + js_string(mol_block) + ", 'mol');\n";
    script +=
        "  viewer.setStyle({}, {stick: {radius: 0.16, colorscheme: 'Jmol'}, sphere: {scale: 0.23, colorscheme: "
        "'Jmol'}});\n"
        "  viewer.addVolumetricData(cube, 'cube', {isoval: " + iso_text +
        ", color: '#2563eb', opacity: 0.78});\n"
        "  viewer.addVolumetricData(cube, 'cube', {isoval: -" + iso_text +
        ", color: '#ef4444', opacity: 0.78});\n";
    return page(width, height, script, "#f8fafc");
}

std::optional<fs::path> resolve_frontier_cube_path(const Json& result, const std::string& orbital_label,
                                                   const fs::path& result_folder) {
    // Only HOMO or LUMO in any case is accepted. W is matched against upper-cased keys and
    // upper-case file names, w against lower-case file names.
    const std::string W = upper(orbital_label);
    if (W != "HOMO" && W != "LUMO") return std::nullopt;
    const std::string w = lower(W);

    std::vector<fs::path> recorded;
    // The first recorded entry whose key contains the label, in any case, and that points at an
    // existing file wins, e.g. key "homo_cube". Every non-empty path is also kept so its folder is
    // searched later.
    if (auto it = result.find("cube_files"); it != result.end() && it->is_object()) {
        for (auto c = it->begin(); c != it->end(); ++c) {
            if (!c.value().is_string() || c.value().get<std::string>().empty()) continue;
            fs::path p = expand_home(c.value().get<std::string>());
            recorded.push_back(p);
            if (upper(c.key()).find(W) != std::string::npos && is_file(p)) return p;
        }
    }

    // Folders are searched in order: the argument, _result_folder, the parent of _result_file,
    // then the folders of recorded cubes.
    std::vector<fs::path> folders;
    if (!result_folder.empty()) folders.push_back(result_folder);
    if (auto it = result.find("_result_folder"); it != result.end() && it->is_string())
        folders.push_back(expand_home(it->get<std::string>()));
    if (auto it = result.find("_result_file"); it != result.end() && it->is_string())
        folders.push_back(expand_home(it->get<std::string>()).parent_path());
    for (const auto& p : recorded) folders.push_back(p.parent_path());

    std::set<fs::path> seen;
    // "*_{w}.cube", then "*{w}*.cube", then "*{W}*.cube".
    const std::function<bool(const std::string&)> patterns[] = {
        [&](const std::string& n) { return n.ends_with("_" + w + ".cube"); },
        [&](const std::string& n) { return contains_before_ext(n, w); },
        [&](const std::string& n) { return contains_before_ext(n, W); },
    };
    for (const auto& folder : folders) {
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) continue;
        fs::path resolved = fs::weakly_canonical(folder, ec);
        // Duplicate folders are skipped by canonical path, or by the raw path if canonicalisation
        // fails.
        if (!seen.insert(ec ? folder : resolved).second) continue;
        std::vector<fs::path> files;
        // With the error_code overload, a directory that cannot be opened yields no entries.
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (is_file(e.path())) files.push_back(e.path());
        // Sorting makes the choice repeatable. Pattern priority outranks file order: "b_homo.cube"
        // beats an earlier "a_homo_x.cube". A weaker match in an earlier folder still beats a
        // stronger one in a later folder.
        std::sort(files.begin(), files.end());
        for (const auto& pattern : patterns)
            for (const auto& f : files)
                if (pattern(f.filename().string())) return f;
    }
    return std::nullopt;
}

// Copies homo_index, lumo_index, homo_ev and lumo_ev, the keys calculate_frontier_orbitals writes,
// and uses null when a key is absent. Each row carries its cube path or nullopt.
std::vector<FrontierRow> frontier_rows(const Json& result, const fs::path& result_folder) {
    std::vector<FrontierRow> rows;
    for (const char* label : {"HOMO", "LUMO"}) {
        std::string l = lower(label);
        auto cube = resolve_frontier_cube_path(result, label, result_folder);
        Json row = Json::object();
        row["Orbital"] = label;
        row["Indeks MO"] = result.contains(l + "_index") ? result[l + "_index"] : Json(nullptr);
        row["Energi (eV)"] = result.contains(l + "_ev") ? result[l + "_ev"] : Json(nullptr);
        row["Visualisasi 3D"] = cube ? "Tersedia \u2014 klik baris" : "Cube tidak tersedia";
        rows.push_back({row, cube});
    }
    return rows;
}

}  // namespace bx
