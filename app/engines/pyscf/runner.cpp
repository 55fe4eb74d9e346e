// run_pyscf_calculation and the common result record.
//
// Order of one molecule: validate; read the structure; helper "calculate"
// (SCF with fallback, MP2 or optimisation and final SCF, orbitals, charges,
// dipole, gradient, Hessian); frequencies; final structure texts; helper
// "post" (cube files, PySCF add-ons); outside-program add-ons; the record.
#include "engines/pyscf/pyscf.h"

#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "structures/structures.h"

#include <cmath>

namespace bx {
namespace {

// Same lookup rule as in the add-ons: a value of another type gives the fallback.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
    return fallback;
}

// Any non-null value under key, of any type, else the fallback; an explicit null counts as absent
// and gets the default.
Json value_or(const Json& obj, const char* key, Json fallback) {
    if (obj.is_object() && obj.contains(key) && !obj[key].is_null()) return obj[key];
    return fallback;
}

// An empty optional becomes JSON null.
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// Each non-numeric element, null included, becomes NaN so positions stay aligned with atoms or
// orbitals; a non-array gives an empty vector.
std::vector<double> numbers(const Json& arr) {
    std::vector<double> out;
    if (arr.is_array())
        for (const auto& v : arr) out.push_back(v.is_number() ? v.get<double>() : std::nan(""));
    return out;
}

// A row shorter than three or holding a non-number throws a JSON library exception.
std::vector<std::array<double, 3>> triples(const Json& arr) {
    std::vector<std::array<double, 3>> out;
    for (const auto& row : arr) out.push_back({row.at(0).get<double>(), row.at(1).get<double>(), row.at(2).get<double>()});
    return out;
}

// Numbers that may be NaN in the helper's answer.
double num(const Json& v) { return v.is_number() ? v.get<double>() : std::nan(""); }

// Chooses the SCF class name sent to the helper from the method family and spin (multiplicity
// minus one). DFT and MP2 go restricted at spin 0 and unrestricted otherwise; HF honours an
// explicit reference, refuses RHF for open shells, and else follows the same rule. Example: HF
// with AUTO and multiplicity 2 gives spin 1, so UHF; with ROHF it stays ROHF even at spin 0.
const char* scf_kind(const PyscfMethod& m, int spin) {
    if (m.family == "DFT") return spin == 0 ? "RKS" : "UKS";
    if (m.family == "MP2") return spin == 0 ? "RHF" : "UHF";
    if (m.family == "HF") {
        std::string ref = m.hf_reference.value_or("AUTO");
        if (ref == "RHF") {
            if (spin != 0)
                throw Error("RHF memerlukan closed-shell: spin=0 / multiplicitas 1. Gunakan ROHF atau UHF untuk open-shell.");
            return "RHF";
        }
        if (ref == "ROHF") return "ROHF";
        if (ref == "UHF") return "UHF";
        return spin == 0 ? "RHF" : "UHF";
    }
    // Any other family name is refused rather than given a default.
    throw Error("Family metode tidak dikenal: " + m.family);
}

// Missing, null, false, zero, an empty string, array or object are false; anything else is true,
// so the string "false" counts as true because it is non-empty.
bool truthy(const Json& config, const char* key) {
    if (!config.contains(key)) return false;
    const Json& v = config[key];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_object() || v.is_array()) return !v.empty();
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_number()) return v.get<double>() != 0;
    return true;
}

}  // namespace

// Fills the shared record from spec, config, the final molecule and the optional parts. An absent
// part becomes null, an empty array or an empty string rather than a missing key, so readers can
// rely on every key existing.
Json build_result_dict(const Json& spec, const Json& config, const RDKit::ROMol& final_mol,
                       std::optional<double> e_initial, std::optional<double> e_final, const ResultParts& p) {
    Json r;
    r["name"] = text_or(spec, "name", "");
    r["project_name"] = text_or(config, "project_name", "ZV_Project");
    r["source"] = text_or(spec, "source", "");
    r["backend"] = value_or(config, "program_zv", Json());
    r["backend_note"] = p.backend_note;
    r["method"] = value_or(config, "method", Json());
    r["job"] = value_or(config, "job", Json());
    r["basis"] = text_or(config, "basis", "Tidak digunakan");
    r["optimizer"] = text_or(config, "optimizer", "-");
    r["addon"] = text_or(config, "addon", "None");
    Json ids = molecule_identifiers(final_mol);
    for (const char* k : {"formula", "smiles", "inchi", "inchikey", "mw", "exact_mass"}) r[k] = value_or(ids, k, Json());
    // Rounded to the nearest integer, so 0.6 and 1.0 both give 1; spin is multiplicity minus one,
    // so multiplicity 3 gives spin 2.
    int charge = static_cast<int>(std::lround(num(value_or(spec, "charge", 0))));
    int multiplicity = static_cast<int>(std::lround(num(value_or(spec, "multiplicity", 1))));
    r["charge"] = charge;
    r["multiplicity"] = multiplicity;
    r["spin"] = multiplicity - 1;
    // natm and the fallback coordinates come from the final molecule, not from any helper answer.
    auto atoms = mol_to_pyscf_atoms(final_mol);
    r["natm"] = atoms.size();
    r["nelectron"] = p.scf ? Json(p.scf->nelectron) : Json();
    r["nao"] = p.scf && p.scf->nao ? Json(*p.scf->nao) : Json();
    r["scf_converged"] = p.scf ? Json(p.scf->converged) : Json();
    r["energy_initial_h"] = opt_number(e_initial);
    r["energy_final_h"] = opt_number(e_final);
    r["energy"] = energy_units(e_final);
    std::optional<double> delta;
    // The difference exists only when both energies do: -76.01 initial and -76.03 final give -0.02
    // Eh.
    if (e_initial && e_final) delta = *e_final - *e_initial;
    r["delta_e_h"] = opt_number(delta);
    r["delta_energy"] = energy_units(delta);
    for (const char* k : {"homo_index", "lumo_index", "homo_ev", "lumo_ev", "gap_ev"})
        r[k] = p.frontier.is_object() ? value_or(p.frontier, k, Json()) : Json();
    r["dipole_x_d"] = p.dip_vec ? Json((*p.dip_vec)[0]) : Json();
    r["dipole_y_d"] = p.dip_vec ? Json((*p.dip_vec)[1]) : Json();
    r["dipole_z_d"] = p.dip_vec ? Json((*p.dip_vec)[2]) : Json();
    r["dipole_total_d"] = opt_number(p.dip_total);
    r["grad_rms_au"] = opt_number(p.grad_rms);
    r["grad_max_au"] = opt_number(p.grad_max);
    // A row counts as imaginary only when its Imaginary key is true; a row without the key counts
    // as real.
    Json freqs = p.frequencies.is_array() ? p.frequencies : Json::array();
    size_t imaginary = 0;
    for (const auto& row : freqs)
        if (row.value("Imaginary", false)) ++imaginary;
    r["frequency_count"] = freqs.size();
    r["imaginary_frequency_count"] = imaginary;
    r["frequencies"] = freqs;
    // Coordinate rows given by the caller win; otherwise they are rebuilt from the final
    // molecule's atoms.
    if (p.coords.is_array()) {
        r["coords"] = p.coords;
    } else {
        std::vector<std::string> symbols;
        std::vector<std::array<double, 3>> xyz;
        for (const auto& a : atoms) {
            symbols.push_back(a.symbol);
            xyz.push_back(a.xyz);
        }
        r["coords"] = coordinate_rows(symbols, xyz);
    }
    r["orbitals"] = p.orbitals.is_array() ? p.orbitals : Json::array();
    r["charges"] = p.charges.is_array() ? p.charges : Json::array();
    // Without given formats they are exported from the final molecule, titled with the plain name;
    // a missing key becomes an empty string.
    Json formats = p.formats.is_object() ? p.formats : export_bonded_formats(final_mol, text_or(spec, "name", ""));
    for (const char* k : {"xyz", "mol", "sdf", "pdb"}) r[k] = value_or(formats, k, Json(""));
    return r;
}

// Steps in order: validation and the structure before anything is sent, one calculate request,
// local processing of its answer, an optional post request, the outside-program add-ons, then the
// record. Both requests go through the same session, so the helper started by the first serves the
// second.
Json run_pyscf_calculation(const Json& spec, const Json& config, const fs::path& molecule_folder,
                           const fs::path& progress_log, const std::atomic<bool>& stop, PyscfSession& session) {
    // 1. Validation.
    const std::string method = text_or(config, "method", "");
    const std::string job = text_or(config, "job", "Single Point");
    const std::string basis = text_or(config, "basis", "def2-SVP");
    const PyscfMethod* m = find_pyscf_method(method);
    if (!m) throw Error("Metode PySCF tidak dikenal: " + method);
    // Methods without the opt flag are limited to single points, and this check runs before any
    // helper call.
    const bool optimisation = is_optimization_job(job);
    if (optimisation && !m->opt)
        throw Error(method + " pada aplikasi ini dibatasi untuk Single Point agar hasil tidak menyesatkan.");
    std::string addon = text_or(config, "addon", "None");
    // An empty add-on name is treated as None.
    if (addon.empty()) addon = "None";
    const bool frequency_job = is_frequency_job(job);
    // IR and Thermodynamics need the Hessian even for a single point, but only a frequency job
    // marks it required (hessian_required below).
    const bool want_hessian = frequency_job || addon == "IR" || addon == "Thermodynamics";
    // Refused before any SCF: the answer would be the same after minutes of work.
    if (m->family == "MP2" && want_hessian)
        throw Error("Frequency/IR/Thermodynamics MP2 belum diaktifkan karena Hessian MP2 tidak dihitung oleh jalur "
                    "PySCF ini. Pilih HF/DFT atau backend lain.");

    // 2. Structure.
    MolPtr input;
    // Any parsing exception other than a stop ends in the same message as a null molecule.
    try {
        input = mol_from_molblock(text_or(spec, "molblock", ""));
    } catch (const StopRequested&) {
        throw;
    } catch (const std::exception&) {
        input = nullptr;
    }
    if (!input) throw Error("MolBlock input gagal dibaca kembali oleh worker.");
    auto atoms = mol_to_pyscf_atoms(*input);

    const int charge = static_cast<int>(std::lround(num(value_or(spec, "charge", 0))));
    const int spin = static_cast<int>(std::lround(num(value_or(spec, "multiplicity", 1)))) - 1;
    // scf_kind throws here for RHF with an open shell, still before the helper starts.
    const char* kind = scf_kind(*m, spin);
    const std::string name = text_or(spec, "name", "");
    // The slug names the checkpoint file and the cube files inside the molecule folder.
    const std::string slug = safe_slug(name);

    // 3-12. The helper's part.
    Json req;
    req["op"] = "calculate";
    req["progress_log"] = progress_log.string();
    req["cwd"] = molecule_folder.string();
    req["threads"] = value_or(config, "threads", 1);
    Json jatoms = Json::array();
    // Atoms go as [symbol, [x, y, z]] pairs in the input molecule's order.
    for (const auto& a : atoms) jatoms.push_back(Json::array({a.symbol, Json::array({a.xyz[0], a.xyz[1], a.xyz[2]})}));
    req["atoms"] = jatoms;
    req["method"] = method;
    req["basis"] = basis;
    req["charge"] = charge;
    req["spin"] = spin;
    req["max_memory_mb"] = value_or(config, "max_memory_mb", 4000);
    req["scf_kind"] = kind;
    req["xc"] = m->xc ? Json(*m->xc) : Json();
    // Defaults when the config lacks a value: 4000 MB, grid level 3, tolerance 1e-9, 120 cycles;
    // value_or passes on whatever type the config holds.
    req["grid_level"] = value_or(config, "grid_level", 3);
    req["conv_tol"] = value_or(config, "scf_conv_tol", 1e-9);
    req["max_cycle"] = value_or(config, "max_scf_cycle", 120);
    req["density_fitting"] = truthy(config, "density_fitting");
    req["use_gpu"] = truthy(config, "use_gpu");
    req["gpu_threads"] = value_or(config, "gpu_threads", 1);
    req["chkfile"] = (molecule_folder / (slug + ".chk")).string();
    req["mp2"] = m->family == "MP2";
    // optimize is an object with the optimizer (the first of OPTIMIZERS by default) and a step
    // limit of 100 by default, and null for every job that does not optimise.
    if (optimisation) {
        Json opt;
        opt["optimizer"] = text_or(config, "optimizer", OPTIMIZERS.front());
        opt["maxsteps"] = value_or(config, "max_opt_steps", 100);
        req["optimize"] = opt;
    } else {
        req["optimize"] = nullptr;
    }
    // Every job except a plain single point asks for the gradient, so frequency jobs report
    // gradient RMS and max too.
    req["gradient"] = job != "Single Point";
    req["hessian"] = want_hessian;
    req["hessian_required"] = frequency_job;
    Json calc = session.request(req, stop);
    // Checked again after the answer so a stop arriving at its end does not go on to the post
    // request.
    if (stop.load()) throw StopRequested("Perhitungan dihentikan oleh pengguna.");

    // The answer must hold e_initial, e_final, symbols, coords, masses, mo_energy and mo_occ; at()
    // throws for a missing one, while energies that are not numbers become NaN.
    const double e_initial = num(calc.at("e_initial"));
    const double e_final = num(calc.at("e_final"));
    std::vector<std::string> symbols;
    for (const auto& s : calc.at("symbols")) symbols.push_back(s.get<std::string>());
    auto coords = triples(calc.at("coords"));
    auto masses = numbers(calc.at("masses"));

    OrbitalSet orbitals;
    // Only orbital_kind "U" marks the set unrestricted; each channel of mo_energy and mo_occ
    // becomes one vector.
    orbitals.unrestricted = calc.value("orbital_kind", "R") == "U";
    for (const auto& ch : calc.at("mo_energy")) orbitals.energy.push_back(numbers(ch));
    for (const auto& ch : calc.at("mo_occ")) orbitals.occupancy.push_back(numbers(ch));

    ResultParts parts;
    ScfInfo scf;
    scf.nelectron = calc.value("nelectron", 0);
    // nao is set only for a numeric answer; nelectron defaults to 0 and converged to true when
    // absent.
    if (calc.contains("nao") && calc["nao"].is_number()) scf.nao = calc["nao"].get<int>();
    scf.converged = calc.value("converged", true);
    parts.scf = scf;
    parts.frontier = calculate_frontier_orbitals(orbitals);
    parts.orbitals = orbital_dataframe(orbitals);
    std::optional<std::vector<double>> mulliken;
    if (calc.contains("mulliken") && calc["mulliken"].is_array()) mulliken = numbers(calc["mulliken"]);
    parts.charges = mulliken_dataframe(symbols, mulliken);

    // The vector starts as three NaN so something is stored even without a dipole; the norm is set
    // only for a three-element answer, e.g. (1, 2, 2) D gives 3 D.
    std::array<double, 3> dip = {std::nan(""), std::nan(""), std::nan("")};
    std::optional<double> dip_norm;
    if (calc.contains("dipole") && calc["dipole"].is_array() && calc["dipole"].size() == 3) {
        auto d = numbers(calc["dipole"]);
        dip = {d[0], d[1], d[2]};
        dip_norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    parts.dip_vec = dip;
    parts.dip_total = dip_norm;

    if (calc.contains("gradient") && calc["gradient"].is_array()) {
        std::vector<double> g;
        for (const auto& row : calc["gradient"])
            for (const auto& v : row) g.push_back(num(v));
        // RMS runs over all components, not per atom: components (0.003, 0, 0, -0.003, 0, 0) give
        // a sum of 1.8e-5, RMS sqrt(1.8e-5/6) ≈ 0.0017 and max 0.003.
        if (!g.empty()) {
            double sum = 0, mx = 0;
            for (double v : g) {
                sum += v * v;
                mx = std::max(mx, std::abs(v));
            }
            parts.grad_rms = std::sqrt(sum / static_cast<double>(g.size()));
            parts.grad_max = mx;
        }
    }

    // 11. Frequencies from the Hessian.
    Json frequencies = Json::array();
    std::string hessian_error;
    bool have_hessian = false;
    // A missing Hessian is not an error here: its message is kept in hessian_error and raised only
    // in the IR or Thermodynamics branch below.
    if (want_hessian) {
        if (calc.contains("hessian") && calc["hessian"].is_array()) {
            frequencies = hessian_to_frequencies(calc["hessian"], masses, coords);
            have_hessian = true;
            size_t imag = 0;
            for (const auto& row : frequencies)
                if (row["Imaginary"].get<bool>()) ++imag;
            append_log(progress_log, "Frequency selesai: " + std::to_string(frequencies.size()) +
                                         " mode; imaginary=" + std::to_string(imag) + ".");
        } else {
            hessian_error = calc.value("hessian_error", std::string("Hessian tidak tersedia."));
        }
    }
    parts.frequencies = frequencies;

    // 12-13. Final structure and its texts.
    MolPtr final_mol = rdkit_with_new_coords(*input, coords);
    parts.coords = coordinate_rows(symbols, coords);
    parts.formats = export_bonded_formats(*final_mol, name + " final " + method + "/" + basis + " | " + job + " | PySCF");

    // 14-15. Cubes and the PySCF add-ons, in the helper.
    const bool adsorption = truthy(config, "adsorption_study");
    const bool helper_addon = addon == "Thermodynamics" || addon == "UV-Vis" || addon == "NMR";
    Json post = Json::object();
    if (!adsorption || helper_addon) {
        Json preq;
        preq["op"] = "post";
        preq["progress_log"] = progress_log.string();
        preq["cwd"] = molecule_folder.string();
        if (!adsorption) {
            Json cube;
            cube["dir"] = molecule_folder.string();
            cube["base"] = slug;
            cube["grid"] = value_or(config, "cube_grid", 60);
            preq["cube"] = cube;
        } else {
            preq["cube"] = nullptr;
        }
        // Thermodynamics without a Hessian is not sent to the helper; the missing Hessian is
        // reported in the add-on step instead.
        if (helper_addon && !(addon == "Thermodynamics" && !have_hessian)) {
            preq["addon"] = addon;
            preq["temperature_k"] = value_or(config, "temperature_k", DEFAULT_TEMPERATURE_K);
            preq["pressure_pa"] = value_or(config, "pressure_pa", DEFAULT_PRESSURE_PA);
            preq["uvvis_nroots"] = value_or(config, "uvvis_nroots", 20);
        } else {
            preq["addon"] = nullptr;
        }
        // post stays an empty object when neither cubes nor an add-on are asked for, so later
        // lookups fall back to defaults.
        if (!preq["cube"].is_null() || !preq["addon"].is_null()) post = session.request(preq, stop);
    }

    Json meta;
    meta["name"] = addon;
    // started is overwritten by each branch that finishes; a branch that throws ends as failed.
    meta["status"] = addon == "None" ? "not_requested" : "started";
    meta["message"] = "";
    Json addon_rows = Json::array();
    Json thermo_rows = Json::array();
    if (addon != "None") {
        AddonAtoms addon_atoms{symbols, coords};
        try {
            // Errors thrown inside the try become the add-on's failed status instead of failing
            // the molecule; only a stop escapes.
            auto fail_with = [](const std::string& message) { throw Error(message); };
            // An add-on error reported by the helper is checked first, before the branch for the
            // add-on runs.
            if (post.contains("addon_error")) fail_with(post["addon_error"].get<std::string>());
            if (addon == "IR") {
                if (!have_hessian) fail_with(hessian_error);
                // IR reuses the frequency rows already computed from the Hessian.
                addon_rows = frequencies;
                meta["status"] = "completed";
                meta["message"] = "IR harmonik selesai; " + std::to_string(frequencies.size()) +
                                  " mode vibrasi dihitung tanpa thermochemistry.";
            } else if (addon == "Thermodynamics") {
                if (!have_hessian) fail_with(hessian_error);
                thermo_rows = post.value("thermochemistry", Json::array());
                meta["status"] = "completed";
                meta["message"] = "Thermodynamics harmonik selesai.";
            } else if (addon == "UV-Vis") {
                // at() turns a missing uvvis, nmr, method or energies answer into a failure of the
                // add-on.
                const Json& uv = post.at("uvvis");
                std::optional<std::vector<double>> strengths;
                if (uv.contains("strengths") && uv["strengths"].is_array()) strengths = numbers(uv["strengths"]);
                addon_rows = uvvis_rows(uv.at("method").get<std::string>(), numbers(uv.at("energies")), strengths);
                meta["status"] = "completed";
                meta["message"] = std::to_string(addon_rows.size()) + " excited states dihitung.";
            } else if (addon == "NMR") {
                addon_rows = nmr_rows(symbols, post.at("nmr"));
                meta["status"] = "completed";
                meta["message"] = "Shielding NMR dihitung untuk " + std::to_string(addon_rows.size()) + " atom.";
            } else if (addon == "Raman") {
                auto outcome = run_orca_raman_addon(addon_atoms, config, spec, molecule_folder, stop, progress_log);
                meta = outcome.meta;
                addon_rows = outcome.rows;
            } else if (addon == "ΔH f (g3mp2)") {
                meta = run_g3mp2_addon(addon_atoms, spec, molecule_folder, stop, progress_log);
            } else if (addon == "NBO (def2-tzpp)") {
                meta = run_nbo_addon(addon_atoms, spec, config, molecule_folder, stop, progress_log);
            } else {
                fail_with("Add-On tidak dikenal: " + addon);
            }
            // Every branch ends with the name set to the requested add-on, whichever record it
            // produced.
            meta["name"] = addon;
        } catch (const StopRequested&) {
            throw;
        } catch (const std::exception& e) {
            // Rows are cleared so no partial result sits beside a failed status, and the reason
            // also goes to the progress log.
            meta["name"] = addon;
            meta["status"] = "failed";
            meta["message"] = e.what();
            addon_rows = Json::array();
            thermo_rows = Json::array();
            append_log(progress_log, "Add-On " + addon + " gagal: " + e.what());
        }
    }

    // 16-17. The record.
    std::string note = "Properti elektronik penuh melalui PySCF";
    // The note mentions the Hessian only when at least one frequency row exists.
    if (!frequencies.empty()) note += "; Hessian/frekuensi harmonik dihitung";
    note += adsorption ? "; cube dilewati untuk studi adsorpsi" : "; MEP/HOMO/LUMO cube v2.5.1";
    parts.backend_note = note;
    Json result = build_result_dict(spec, config, *final_mol, e_initial, e_final, parts);

    Json vec = Json::array();
    // NaN components, as when no dipole came, are stored as null.
    for (double v : dip) vec.push_back(std::isfinite(v) ? Json(v) : Json());
    result["dipole_vector_d"] = vec;
    result["dipole_magnitude_d"] = opt_number(dip_norm);
    // Post results default to empty objects, and addon is rewritten so an empty config value shows
    // as None.
    result["cube_files"] = post.value("cube_files", Json::object());
    result["mep_stats"] = post.value("mep_stats", Json::object());
    result["addon"] = addon;
    result["addon_meta"] = meta;
    result["addon_results"] = addon_rows;
    result["thermochemistry"] = thermo_rows;
    std::vector<std::optional<double>> history;
    // Each non-numeric history entry keeps its place as an empty value.
    for (const auto& e : calc.value("history", Json::array()))
        history.push_back(e.is_number() ? std::optional<double>(e.get<double>()) : std::nullopt);
    result["optimization_energy_history"] = energy_history_rows(history);
    return result;
}

}  // namespace bx
