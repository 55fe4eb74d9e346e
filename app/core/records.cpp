/*
 * Turns a finished molecule's result record into files, and builds the run's summary text.
 * save_result_files writes each structure text and each row table under the molecule's name slug.
 * It then writes a subset a second time under a "<project>__" prefix, and both sets end with the
 * compact JSON from compact_result. summary_text builds a header from the job configuration, read
 * through config_text and its fallbacks, then one block per result and a closing error list;
 * write_summary_log stores that text as summary.log in the run folder.
 */
#include "records.h"

#include "catalogs.h"
#include "csv.h"
#include "errors.h"

#include <cstdio>

namespace bx {
namespace {

// A missing or null key gives an empty string, so an absent structure still gets a file, written
// with empty text. A non-string value is passed through json_str rather than rejected.
std::string text_of(const Json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : json_str(*it);
}

// Returns a reference, so a missing key or a non-array value falls back to a function-level static
// empty array that outlives the call. Any other type under the key, such as an object, is treated
// as no rows.
const Json& rows_of(const Json& result, const char* key) {
    static const Json empty = Json::array();
    auto it = result.find(key);
    return it != result.end() && it->is_array() ? *it : empty;
}

// Fixed-point text with the given number of decimals, e.g. fixed(1.5, 3) gives "1.500"; snprintf
// truncates rather than overruns the 64-byte buffer.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A value from a nested record; throws on a missing key, as a job's summary
// cannot be written without it.
const Json& required(const Json& record, const char* key, const std::string& owner) {
    auto it = record.find(key);
    if (it == record.end()) throw Error("Kunci '" + std::string(key) + "' tidak ada pada hasil " + owner);
    return *it;
}

// Unlike text_of, a missing key reads "None", and any present value, null included, is passed to
// json_str.
std::string value_or_none(const Json& result, const char* key) {
    auto it = result.find(key);
    return it == result.end() ? "None" : json_str(*it);
}

}  // namespace

// Copies every top-level entry except the seven bulky structure and table keys; the result is what
// both _result.json files contain.
Json compact_result(const Json& result) {
    Json out = Json::object();
    for (auto it = result.begin(); it != result.end(); ++it) {
        const auto& k = it.key();
        if (k == "xyz" || k == "mol" || k == "sdf" || k == "pdb" || k == "coords" || k == "orbitals" || k == "charges")
            continue;
        out[k] = it.value();
    }
    return out;
}

void save_result_files(const Json& result, const fs::path& folder) {
    // The slug comes from the record's name and starts every file name; the project falls back to
    // ZV_Project when project_name is absent or is not a string.
    std::string slug = safe_slug(text_of(result, "name"));
    std::string project = safe_slug(result.contains("project_name") && result["project_name"].is_string()
                                        ? result["project_name"].get<std::string>()
                                        : std::string("ZV_Project"));
    auto write = [&](const std::string& name, const std::string& text) { write_text_atomic(folder / name, text); };
    // Suffix-to-key pairs: each structure key's text and each table key's rows become one file
    // named slug plus suffix.
    static const std::pair<const char*, const char*> structures[] = {
        {"_final.xyz", "xyz"}, {"_final.mol", "mol"}, {"_final.sdf", "sdf"}, {"_final.pdb", "pdb"}};
    static const std::pair<const char*, const char*> tables[] = {
        {"_coordinates.csv", "coords"},
        {"_orbitals.csv", "orbitals"},
        {"_mulliken.csv", "charges"},
        {"_frequencies.csv", "frequencies"},
        {"_all_bond_lengths.csv", "bond_lengths"},
        {"_all_bond_angles.csv", "bond_angles"},
        {"_all_dihedral_angles.csv", "dihedral_angles"},
        {"_optimization_geometry_energies.csv", "optimization_geometry_energies"},
        {"_optimization_energy_history.csv", "optimization_energy_history"},
        {"_qsar_qspr_descriptors.csv", "qsar_qspr_descriptors"},
        {"_addon_results.csv", "addon_results"},
        {"_thermochemistry.csv", "thermochemistry"},
    };
    // Only these table keys also get a project-prefixed copy; the other tables exist only under
    // the plain slug.
    static const char* prefixed_tables[] = {"coords", "frequencies", "optimization_geometry_energies",
                                            "optimization_energy_history", "qsar_qspr_descriptors"};
    // Serialized once and reused for both JSON files, so the two copies are identical.
    std::string compact = dump_json(compact_result(result), 2);

    for (const auto& [suffix, key] : structures) write(slug + suffix, text_of(result, key));
    for (const auto& [suffix, key] : tables) write(slug + suffix, rows_to_csv(rows_of(result, key)));
    write(slug + "_result.json", compact);

    // For project slug P and name slug S, the second set is named like P__S_final.xyz,
    // P__S_coordinates.csv and P__S_result.json.
    std::string prefix = project + "__" + slug;
    for (const auto& [suffix, key] : structures) write(prefix + suffix, text_of(result, key));
    for (const auto& [suffix, key] : tables) {
        for (const char* wanted : prefixed_tables)
            if (std::string_view(key) == wanted) write(prefix + suffix, rows_to_csv(rows_of(result, key)));
    }
    write(prefix + "_result.json", compact);
}

// A present, non-null config value always wins and goes through json_str. Otherwise a listed key
// gets its fallback, e.g. a missing basis reads "Tidak digunakan", and any unlisted key, such as
// method or job, reads "None".
std::string config_text(const Json& config, const char* key) {
    static const std::pair<const char*, const char*> fallbacks[] = {
        {"project_name", "ZV_Project"}, {"basis", "Tidak digunakan"}, {"optimizer", "-"},
        {"addon", "None"},              {"threads", "1"},             {"use_gpu", "False"},
        {"gpu_threads", "0"},
    };
    auto it = config.find(key);
    if (it != config.end() && !it->is_null()) return json_str(*it);
    for (const auto& [k, v] : fallbacks)
        if (std::string_view(k) == key) return v;
    return "None";
}

// Header lines come first, then one block per result closed by an empty line, then an ERRORS
// section only when errors is a non-empty array. The lines are joined with newlines and one
// trailing newline is added.
std::string summary_text(const Json& config, const Json& results, const Json& errors, bool stopped) {
    std::vector<std::string> lines;
    lines.push_back("ZV COMPUTATION SUMMARY");
    lines.push_back(std::string(72, '='));
    lines.push_back("Time: " + now_text());
    lines.push_back("Project: " + config_text(config, "project_name"));
    lines.push_back("Program ZV: " + config_text(config, "program_zv"));
    lines.push_back("Method: " + config_text(config, "method"));
    lines.push_back("Basis: " + config_text(config, "basis"));
    lines.push_back("Job: " + config_text(config, "job"));
    lines.push_back("Optimizer: " + config_text(config, "optimizer"));
    lines.push_back("Add-On: " + config_text(config, "addon"));
    // The tolerance prints in %.0e form: the default 1e-9 gives "1e-09".
    double tol = json_number(config, "scf_conv_tol").value_or(1e-9);
    char tol_text[32];
    std::snprintf(tol_text, sizeof tol_text, "%.0e", tol);
    lines.push_back(std::string("SCF tolerance: ") + tol_text);
    lines.push_back("CPU threads: " + config_text(config, "threads"));
    lines.push_back("GPU enabled: " + config_text(config, "use_gpu"));
    lines.push_back("GPU Threads: " + config_text(config, "gpu_threads"));
    lines.push_back(std::string("Stopped by user: ") + (stopped ? "True" : "False"));
    lines.push_back("");

    // value_or_none(r, "name") serves both as the block heading and as the owner named in
    // required's error message.
    for (const auto& r : results) {
        std::string name = value_or_none(r, "name");
        lines.push_back("[" + name + "]");
        lines.push_back("Formula: " + value_or_none(r, "formula"));
        lines.push_back("SMILES: " + value_or_none(r, "smiles"));
        lines.push_back("InChI: " + value_or_none(r, "inchi"));
        auto kind = r.find("energy_kind");
        // MOPAC results carry a heat of formation instead of an energy object, so only this branch
        // works without the "energy" key; the kJ/mol line is the kcal/mol value times KCAL_TO_KJ.
        if (kind != r.end() && *kind == "mopac_heat_of_formation") {
            lines.push_back("Energy type: Final heat of formation (MOPAC; not total electronic energy)");
            auto hof = json_number(r, "mopac_heat_of_formation_kcal_mol");
            lines.push_back(hof ? "Final heat of formation = " + fixed(*hof, 8) + " kcal/mol"
                                : "Final heat of formation = n/a");
            lines.push_back(hof ? "Final heat of formation = " + fixed(*hof * KCAL_TO_KJ, 8) + " kJ/mol" : "");
        } else {
            // Any other result must hold an "energy" object, or required throws and the whole
            // summary fails. An absent unit inside that object still adds a line, which is empty
            // for eV, kJ/mol and kcal/mol.
            const Json& energy = required(r, "energy", name);
            auto h = json_number(energy, "hartree");
            auto ev = json_number(energy, "ev");
            auto kj = json_number(energy, "kj_mol");
            auto kcal = json_number(energy, "kcal_mol");
            lines.push_back(h ? "Energy = " + fixed(*h, 12) + " Eh (a.u.)" : "Energy = n/a");
            lines.push_back(ev ? "Energy = " + fixed(*ev, 8) + " eV" : "");
            lines.push_back(kj ? "Energy = " + fixed(*kj, 6) + " kJ/mol" : "");
            lines.push_back(kcal ? "Energy = " + fixed(*kcal, 6) + " kcal/mol" : "");
        }
        lines.push_back("HOMO/LUMO gap = " + value_or_none(r, "gap_ev") + " eV");
        lines.push_back("Dipole = " + value_or_none(r, "dipole_total_d") + " D");
        lines.push_back("RMS gradient = " + value_or_none(r, "grad_rms_au") + " Eh/Bohr");
        lines.push_back("Frequency modes = " + value_or_none(r, "frequency_count") +
                        "; imaginary = " + value_or_none(r, "imaginary_frequency_count"));
        lines.push_back("");
    }
    if (errors.is_array() && !errors.empty()) {
        lines.push_back("ERRORS");
        lines.push_back(std::string(72, '-'));
        for (const auto& e : errors) lines.push_back(value_or_none(e, "name") + ": " + value_or_none(e, "error"));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

// The text is built fully in memory before the atomic write, so if summary_text throws, any
// existing summary.log is left untouched.
void write_summary_log(const fs::path& run_folder, const Json& config, const Json& results, const Json& errors,
                       bool stopped) {
    write_text_atomic(run_folder / "summary.log", summary_text(config, results, errors, stopped));
}

}  // namespace bx
