#pragma once
// Fixed vocabulary of the computation side: unit constants, presets, basis
// sets, methods per engine, jobs, add-ons and optimisers. Names are compared
// and written character for character (they reach config.json and results).
#include "json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx {

// Per Hartree.
inline constexpr double HARTREE_TO_EV = 27.211386245988;
inline constexpr double HARTREE_TO_KJ_MOL = 2625.4996394799;
inline constexpr double HARTREE_TO_KCAL_MOL = 627.5094740631;
inline constexpr double HARTREE_TO_CM1 = 219474.6313705;
inline constexpr double KCAL_TO_KJ = 4.184;

inline constexpr double EV_NM = 1239.8419843320026;  // nm = EV_NM / eV
inline constexpr double DEFAULT_TEMPERATURE_K = 298.15;
inline constexpr double DEFAULT_PRESSURE_PA = 101325.0;

struct Preset {
    std::string name;
    std::string smiles;   // heavy-atom SMILES the structure is built from
    std::string formula;  // metadata only; specs recompute it
    std::string category; // empty for the first three presets
    int charge = 0;
    int spin = 0;         // unpaired electrons; multiplicity = spin + 1
};

// Ordered as the molecule picker lists them.
extern const std::vector<Preset> MOLECULES;
const Preset* find_preset(std::string_view name);
// "Preset bawaan: {category}", "General" standing in for a missing category.
std::string preset_source(const Preset& preset);

// Throws Error("Preset molecule count must be 50, got {n}") when the table is off.
void check_preset_count(size_t count);

extern const std::vector<std::pair<std::string, std::vector<std::string>>> BASIS_GROUPS;
extern const std::vector<std::string> BASIS_SETS;  // all groups, flattened in order

struct PyscfMethod {
    std::string name;
    std::string family;                      // "HF", "DFT" or "MP2"
    std::optional<std::string> xc;           // DFT only
    bool opt = true;                         // geometry optimisation allowed
    std::optional<std::string> hf_reference; // HF family only: AUTO/RHF/ROHF/UHF
};
extern const std::vector<PyscfMethod> PYSCF_METHODS;
const PyscfMethod* find_pyscf_method(std::string_view name);

extern const std::vector<std::string> SEMIEMPIRICAL_METHODS;
extern const std::vector<std::string> MOPAC_METHODS;
extern const std::vector<std::string> XTB_METHODS;
extern const std::vector<std::string> ORCA_METHODS;
extern const std::vector<std::string> DFTB_METHODS;
extern const std::vector<std::string> PSI4_METHODS;
extern const std::vector<std::string> PROGRAMS;  // the program_zv identifiers

extern const std::vector<std::string> JOBS;
extern const std::vector<std::string> ADDON_OPTIONS;
extern const std::vector<std::string> OPTIMIZERS;

bool contains(const std::vector<std::string>& list, std::string_view name);

// Energy record: hartree, au, ev, kj_mol, kcal_mol, cm-1 (all null for null).
Json energy_units(std::optional<double> e_h);
inline Json energy_units(double e_h) { return energy_units(std::optional<double>(e_h)); }

bool is_frequency_job(std::string_view job);     // name contains "Frequency"
bool is_optimization_job(std::string_view job);  // name begins "Geometry Optimization"

}  // namespace bx
