/*
 * Defines the fixed tables the computation side chooses from (molecule presets, basis sets grouped
 * by size, each engine's methods, jobs, add-ons and optimisers) and small lookups over them. The
 * lookups return pointers into these static tables, so a returned entry stays valid for the whole
 * run and needs no freeing. Job kinds are read from the job name text, so renaming an entry in
 * JOBS changes what is_frequency_job and is_optimization_job report.
 */
#include "catalogs.h"

#include "errors.h"

#include <algorithm>

namespace bx {

// Each entry sets only name, SMILES, formula and category, so charge and spin keep their default 0
// for every preset. The table holds 50 entries, the number check_preset_count demands. Adding or
// removing one makes that check throw until the constant there changes too. The first three
// entries have an empty category, which preset_source shows as General.
const std::vector<Preset> MOLECULES = {
    {"Benzene", "c1ccccc1", "C6H6", ""},
    {"Toluene", "Cc1ccccc1", "C7H8", ""},
    {"Phenol", "Oc1ccccc1", "C6H6O", ""},
    {"Water", "O", "H2O", "Small molecule"},
    {"Methane", "C", "CH4", "Small molecule"},
    {"Ethane", "CC", "C2H6", "Small molecule"},
    {"Ammonia", "N", "H3N", "Small molecule"},
    {"Methanol", "CO", "CH4O", "Small molecule"},
    {"Ethanol", "CCO", "C2H6O", "Small molecule"},
    {"Acetone", "CC(=O)C", "C3H6O", "Small molecule"},
    {"Acetic acid", "CC(=O)O", "C2H4O2", "Small molecule"},
    {"Formaldehyde", "C=O", "CH2O", "Small molecule"},
    {"Urea", "NC(=O)N", "CH4N2O", "Small molecule"},
    {"Acetonitrile", "CC#N", "C2H3N", "Small molecule"},
    {"Nitrobenzene", "[O-][N+](=O)c1ccccc1", "C6H5NO2", "Aromatic"},
    {"Aniline", "Nc1ccccc1", "C6H7N", "Aromatic"},
    {"Pyridine", "c1ccncc1", "C5H5N", "Heteroaromatic"},
    {"Naphthalene", "c1ccc2ccccc2c1", "C10H8", "Aromatic"},
    {"Caffeine", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "C8H10N4O2", "Bioactive"},
    {"Paracetamol", "CC(=O)NC1=CC=C(O)C=C1", "C8H9NO2", "Drug"},
    {"Aspirin", "CC(=O)Oc1ccccc1C(=O)O", "C9H8O4", "Drug"},
    {"Ibuprofen", "CC(C)Cc1ccc(cc1)[C@H](C)C(=O)O", "C13H18O2", "Drug"},
    {"Naproxen", "COc1ccc2cc([C@H](C)C(=O)O)ccc2c1", "C14H14O3", "Drug"},
    {"Glucose", "OC[C@H]1O[C@H](O)[C@H](O)[C@@H](O)[C@@H]1O", "C6H12O6", "Biomolecule"},
    {"Curcumin", "COC1=C(O)C=CC(/C=C/C(=O)CC(=O)/C=C/C2=CC(OC)=C(O)C=C2)=C1", "C21H20O6", "Natural product"},
    {"Quercetin", "O=C1C(O)=C(Oc2cc(O)cc(O)c12)c1ccc(O)c(O)c1", "C15H10O7", "Natural product"},
    {"Resveratrol", "Oc1ccc(/C=C/c2cc(O)cc(O)c2)cc1", "C14H12O3", "Natural product"},
    {"Tamoxifen", "CC/C(=C(\\c1ccccc1)/c1ccc(OCCN(C)C)cc1)c1ccccc1", "C26H29NO", "Breast cancer"},
    {"Letrozole", "N#Cc1ccc(cc1)C(n1cncn1)c1ccc(cc1)C#N", "C17H11N5", "Breast cancer"},
    {"Anastrozole", "CC(C)(C#N)c1cc(Cn2cncn2)cc(c1)C(C)(C)C#N", "C17H19N5", "Breast cancer"},
    {"Exemestane", "C[C@]12CC[C@H]3[C@@H](CC(=C)C4=CC(=O)C=C[C@]34C)[C@@H]1CCC2=O", "C20H24O2", "Breast cancer"},
    {"Methotrexate", "CN(Cc1cnc2nc(N)nc(N)c2n1)c1ccc(cc1)C(=O)N[C@@H](CCC(=O)O)C(=O)O", "C20H22N8O5", "Anticancer"},
    {"Cyclophosphamide", "ClCCN(CCCl)P1(=O)NCCCO1", "C7H15Cl2N2O2P", "Anticancer"},
    {"5-Fluorouracil", "O=c1[nH]cc(F)c(=O)[nH]1", "C4H3FN2O2", "Anticancer / skin"},
    {"Lapatinib", "CS(=O)(=O)CCNCc1ccc(o1)-c1ccc2ncnc(Nc3ccc(OCc4cccc(F)c4)c(Cl)c3)c2c1", "C29H26ClFN4O4S", "Breast cancer"},
    {"Olaparib", "O=C(c1cc(Cc2n[nH]c(=O)c3ccccc23)ccc1F)N1CCN(CC1)C(=O)C1CC1", "C24H23FN4O3", "Breast / ovarian cancer"},
    {"Sunitinib", "CCN(CC)CCNC(=O)c1c(C)[nH]c(/C=C2\\C(=O)Nc3ccc(F)cc32)c1C", "C22H27FN4O2", "Kidney cancer"},
    {"Sorafenib", "CNC(=O)c1cc(Oc2ccc(NC(=O)Nc3ccc(Cl)c(c3)C(F)(F)F)cc2)ccn1", "C21H16ClF3N4O3", "Kidney cancer"},
    {"Axitinib", "CNC(=O)c1ccccc1Sc1ccc2c(/C=C/c3ccccn3)n[nH]c2c1", "C22H18N4OS", "Kidney cancer"},
    {"Cabozantinib", "COc1cc2nccc(Oc3ccc(NC(=O)C4(CC4)C(=O)Nc4ccc(F)cc4)cc3)c2cc1OC", "C28H24FN3O5", "Kidney cancer / medium-large"},
    {"Vismodegib", "CS(=O)(=O)c1ccc(C(=O)Nc2ccc(Cl)c(c2)-c2ccccn2)c(Cl)c1", "C19H14Cl2N2O3S", "Skin cancer"},
    {"Vemurafenib", "CCCS(=O)(=O)Nc1ccc(F)c(C(=O)c2c[nH]c3ncc(cc23)-c2ccc(Cl)cc2)c1F", "C23H18ClF2N3O3S", "Melanoma / skin cancer"},
    {"Dabrafenib", "CC(C)(C)c1nc(c(s1)-c1ccnc(N)n1)-c1cccc(NS(=O)(=O)c2c(F)cccc2F)c1F", "C23H20F3N5O2S2", "Melanoma / skin cancer"},
    {"Dacarbazine", "CN(C)N=Nc1[nH]cnc1C(N)=O", "C6H10N6O", "Melanoma / anticancer"},
    {"Temozolomide", "Cn1nnc2c(C(N)=O)ncn2c1=O", "C6H6N6O2", "Anticancer"},
    {"Erlotinib", "COCCOc1cc2ncnc(Nc3cccc(c3)C#C)c2cc1OCCOC", "C22H23N3O4", "Anticancer"},
    {"Gefitinib", "COc1cc2ncnc(Nc3ccc(F)c(Cl)c3)c2cc1OCCCN1CCOCC1", "C22H24ClFN4O3", "Anticancer"},
    {"Imatinib", "Cc1ccc(NC(=O)c2ccc(CN3CCN(C)CC3)cc2)cc1Nc1nccc(n1)-c1cccnc1", "C29H31N7O", "Anticancer / large"},
    {"Hydroxyurea", "NC(=O)NO", "CH4N2O2", "Anticancer"},
    {"Estradiol", "CC12CCC3C(C1CCC2O)CCC4=CC(O)=CC=C34", "C18H24O2", "Hormone / breast-cancer reference"},
};

// Linear scan with an exact, case-sensitive match on the name, and the first match wins. Returns
// nullptr for an unknown name, so callers must test the result before dereferencing it.
const Preset* find_preset(std::string_view name) {
    for (const auto& p : MOLECULES)
        if (p.name == name) return &p;
    return nullptr;
}

// Example: Benzene has an empty category and gets the prefix followed by General; Caffeine gets
// the prefix followed by Bioactive.
std::string preset_source(const Preset& preset) {
    return "Preset bawaan: " + (preset.category.empty() ? std::string("General") : preset.category);
}

// The count comes in as an argument, so the caller chooses which size is checked. Any value but 50
// throws Error with that value in the message.
void check_preset_count(size_t count) {
    if (count != 50) throw Error("Preset molecule count must be 50, got " + std::to_string(count));
}

const std::vector<std::pair<std::string, std::vector<std::string>>> BASIS_GROUPS = {
    {"Small", {"STO-3G", "3-21G", "6-31G", "6-31G*", "6-31G**", "def2-SV(P)", "def2-SVP", "cc-pVDZ", "pcseg-0"}},
    {"Medium", {"6-311G", "6-311G*", "6-311G**", "def2-SVPD", "def2-TZVP", "def2-TZVPP", "cc-pVTZ", "aug-cc-pVDZ", "pcseg-1"}},
    {"Large", {"def2-TZVPD", "def2-TZVPPD", "def2-QZVP", "cc-pVQZ", "aug-cc-pVTZ", "pcseg-2"}},
    {"Very large", {"def2-QZVPP", "def2-QZVPD", "def2-QZVPPD", "aug-cc-pVQZ", "pcseg-3"}},
};

// Built by an immediately invoked lambda during static initialisation. This works only because
// BASIS_GROUPS is defined earlier in this same file, so it is constructed first. Result: the nine
// Small names, then nine Medium, six Large and five Very large, in that order.
const std::vector<std::string> BASIS_SETS = [] {
    std::vector<std::string> all;
    for (const auto& [group, names] : BASIS_GROUPS) all.insert(all.end(), names.begin(), names.end());
    return all;
}();

// The display name and the functional can differ. The ωB97X row's xc is spelled with a plain W, so
// code handing a functional on must use xc, not name. Only the four HF-family rows carry an
// hf_reference, with plain HF meaning AUTO. MP2 is the only row with opt false, so it is the one
// method that disallows geometry optimisation.
const std::vector<PyscfMethod> PYSCF_METHODS = {
    {"HF", "HF", std::nullopt, true, "AUTO"},
    {"RHF", "HF", std::nullopt, true, "RHF"},
    {"ROHF", "HF", std::nullopt, true, "ROHF"},
    {"UHF", "HF", std::nullopt, true, "UHF"},
    {"LDA (SVWN)", "DFT", "SVWN", true, std::nullopt},
    {"PBE", "DFT", "PBE", true, std::nullopt},
    {"BP86", "DFT", "BP86", true, std::nullopt},
    {"BLYP", "DFT", "BLYP", true, std::nullopt},
    {"B3LYP", "DFT", "B3LYP", true, std::nullopt},
    {"B3LYP-D3BJ", "DFT", "B3LYP-D3BJ", true, std::nullopt},
    {"PBE0", "DFT", "PBE0", true, std::nullopt},
    {"PBE0-D3BJ", "DFT", "PBE0-D3BJ", true, std::nullopt},
    {"TPSS", "DFT", "TPSS", true, std::nullopt},
    {"TPSSh", "DFT", "TPSSh", true, std::nullopt},
    {"M06-L", "DFT", "M06-L", true, std::nullopt},
    {"M06-2X", "DFT", "M06-2X", true, std::nullopt},
    {"CAM-B3LYP", "DFT", "CAM-B3LYP", true, std::nullopt},
    {"\u03c9B97X-D3BJ", "DFT", "WB97X-D3BJ", true, std::nullopt},
    {"SCAN", "DFT", "SCAN", true, std::nullopt},
    {"MP2", "MP2", std::nullopt, false, std::nullopt},
};

// Same contract as find_preset: an exact match on the display name, so the ωB97X row must be
// looked up with its Greek letter. Returns nullptr when absent.
const PyscfMethod* find_pyscf_method(std::string_view name) {
    for (const auto& m : PYSCF_METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

// Plain name lists per engine, tested with contains. The same spelling may appear in several
// lists: AM1 is here and in MOPAC_METHODS, and HF is in both ORCA_METHODS and PSI4_METHODS.
const std::vector<std::string> SEMIEMPIRICAL_METHODS = {"MINDO/3", "AM1"};
const std::vector<std::string> MOPAC_METHODS = {"MNDO", "AM1", "PM3", "RM1", "MNDOD", "PM6", "PM6-D3",
                                                "PM6-DH+", "PM6-DH2", "PM6-D3H4", "PM6-DH2X", "PM6-D3H4X", "PM7"};
const std::vector<std::string> XTB_METHODS = {"GFN2-xTB", "GFN1-xTB", "GFN0-xTB"};
const std::vector<std::string> ORCA_METHODS = {"HF", "RHF", "ROHF", "UHF", "B3LYP",
                                               "PBE", "PBE0", "BP86", "M06-2X", "CAM-B3LYP"};
const std::vector<std::string> DFTB_METHODS = {"DFTB2/SCC", "DFTB3"};
const std::vector<std::string> PSI4_METHODS = {"HF", "B3LYP", "PBE0", "M06-2X", "wB97X-D", "MP2", "SAPT0"};
const std::vector<std::string> PROGRAMS = {"PySCF",   "PySCF Semiempirical", "MOPAC CLI", "xTB CLI",
                                           "DFTB+ CLI", "Psi4 CLI",          "ORCA CLI"};

// Job names double as type flags. Frequency Analysis and Geometry Optimization + Frequency are
// frequency jobs. The three names starting with Geometry Optimization are optimisation jobs, so
// Geometry Optimization + Frequency counts as both.
const std::vector<std::string> JOBS = {
    "Single Point",
    "Single Point + Gradient",
    "Geometry Optimization",
    "Geometry Optimization + Final Gradient",
    "Frequency Analysis",
    "Geometry Optimization + Frequency",
};

const std::vector<std::string> ADDON_OPTIONS = {
    "None", "IR", "Thermodynamics", "UV-Vis", "NMR", "Raman", "\u0394H f (g3mp2)", "NBO (def2-tzpp)",
};

const std::vector<std::string> OPTIMIZERS = {
    "geomeTRIC melalui PySCF",
    "PyBerny melalui PySCF",
    "ASE-BFGS melalui PySCF (opsional)",
};

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Every record has the same six keys in the same order because Json keeps insertion order. Without
// a value, each key is null rather than absent, so readers can index them unconditionally.
// Example: -1.0 hartree gives au -1.0, ev about -27.2114, kj_mol about -2625.50, kcal_mol about
// -627.509 and cm-1 about -219474.6.
Json energy_units(std::optional<double> e_h) {
    Json rec = Json::object();
    if (!e_h) {
        for (const char* k : {"hartree", "au", "ev", "kj_mol", "kcal_mol", "cm-1"}) rec[k] = nullptr;
        return rec;
    }
    double e = *e_h;
    rec["hartree"] = e;
    rec["au"] = e;
    rec["ev"] = e * HARTREE_TO_EV;
    rec["kj_mol"] = e * HARTREE_TO_KJ_MOL;
    rec["kcal_mol"] = e * HARTREE_TO_KCAL_MOL;
    rec["cm-1"] = e * HARTREE_TO_CM1;
    return rec;
}

// A substring test, so any name containing Frequency qualifies; is_optimization_job instead
// requires the prefix.
bool is_frequency_job(std::string_view job) { return job.find("Frequency") != std::string_view::npos; }
bool is_optimization_job(std::string_view job) { return job.starts_with("Geometry Optimization"); }

}  // namespace bx
