/*
 * Tests the geometry tables (bonds, angles, dihedrals), descriptor rows and combined result rows
 * that enrichment attaches to a calculation record. Most cases build water at fixed coordinates
 * through water_block, export it as a MolBlock and read it back with from_block, so the tables see
 * the atoms and order a result record would carry. Descriptor tests compare RDKit 2D values with a
 * stored reference, and hand-made result records check which derived rows appear, their order and
 * their numbers. The enrichment tests check that missing sections get empty defaults, that given
 * values are kept, and that geometry rows appear only when the MolBlock can be read.
 */
#include "structures/geometry.h"

#include "core/files.h"
#include "structures/structures.h"

#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/ROMol.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

namespace bx {
namespace {

namespace fs = std::filesystem;
// The fixture root comes from the BX_FIXTURES_DIR macro.
const fs::path FIX = fs::path(BX_FIXTURES_DIR) / "structures";

// Builds water with explicit hydrogens, replaces its conformer with fixed O-H coordinates so
// length and angle have closed-form expected values, and returns the "mol" export.
std::string water_block() {
    auto water = rdkit_with_new_coords(*prepare_molecule_3d(molecule_from_identifier("O")),
                                       {{0.0, 0.0, 0.1173}, {0.0, 0.7572, -0.4692}, {0.0, -0.7572, -0.4692}});
    return export_bonded_formats(*water, "Water")["mol"];
}

// The two false flags of RDKit's MolBlockToMol skip sanitising and keep hydrogens, so atom indices
// match the block line by line.
MolPtr from_block(const std::string& block) { return MolPtr(RDKit::MolBlockToMol(block, false, false)); }

TEST(GeometryTables, Water) {
    auto t = calculate_geometry_tables(*from_block(water_block()));
    ASSERT_EQ(t.bonds.size(), 2u);
    // The whole first row is compared, which fixes the key names, the 1-based atom numbers, the
    // element symbols, the bond order as a double and the aromatic flag.
    const Json first = Json::parse(R"J({"Bond": 1, "Atom 1": 1, "Unsur 1": "O", "Atom 2": 2, "Unsur 2": "H", )J"
                                   R"J("Panjang (Å)": 0.9577755948028744, "Orde ikatan": 1.0, "Aromatik": false})J");
    EXPECT_EQ(t.bonds[0], first);
    // The length is hypot(0.7572, 0.5865) ≈ 0.9578 Å, where 0.5865 is the drop from O at z 0.1173
    // to H at z -0.4692.
    EXPECT_DOUBLE_EQ(t.bonds[0]["Panjang (Å)"].get<double>(), std::hypot(0.7572, -0.4692 - 0.1173));
    ASSERT_EQ(t.angles.size(), 1u);
    EXPECT_EQ(t.angles[0]["Atom 1"], 2);
    EXPECT_EQ(t.angles[0]["Atom 2 (pusat)"], 1);
    EXPECT_EQ(t.angles[0]["Unsur 2"], "O");
    EXPECT_EQ(t.angles[0]["Atom 3"], 3);
    // The half angle is atan2(0.7572, 0.5865), about 52.24°, so H-O-H is about 104.48° with oxygen
    // as the centre atom.
    EXPECT_NEAR(t.angles[0]["Sudut (deg)"].get<double>(), 2 * std::atan2(0.7572, 0.5865) * 180 / M_PI, 1e-9);
    // Three atoms cannot form a dihedral.
    EXPECT_TRUE(t.dihedrals.empty());
}

TEST(GeometryTables, RingsAndDuplicates) {
    struct Case {
        const char* smiles;
        size_t bonds, angles, dihedrals;
    };
    // Ethane: 3x3 H-C-C-H. Cyclopropane: 8 per ring bond, none through a
    // three-membered ring's own atom twice. Benzene: aromatic orders 1.5.
    const Case cases[] = {{"CC", 7, 12, 9}, {"C1CC1", 9, 18, 24}, {"c1ccccc1", 12, 18, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smiles);
        auto mol = prepare_molecule_3d(molecule_from_identifier(c.smiles));
        auto t = calculate_geometry_tables(*mol);
        EXPECT_EQ(t.bonds.size(), c.bonds);
        EXPECT_EQ(t.angles.size(), c.angles);
        EXPECT_EQ(t.dihedrals.size(), c.dihedrals);
        // Each quadruple is stored in a direction-free form, the lesser of the sequence and its
        // reverse, so a dihedral listed as 1-2-3-4 and again as 4-3-2-1 fails the insert.
        std::set<std::vector<int>> keys;
        int running = 0;
        for (const auto& d : t.dihedrals) {
            // Dihedral numbers must run 1, 2, 3, … in table order with no gaps.
            EXPECT_EQ(d["Dihedral"], ++running);
            std::vector<int> q{d["Atom 1"], d["Atom 2"], d["Atom 3"], d["Atom 4"]};
            // All four atoms must differ, which rules out paths that come back to an atom, as
            // around a three-membered ring.
            EXPECT_EQ(std::set<int>(q.begin(), q.end()).size(), 4u);
            std::vector<int> r(q.rbegin(), q.rend());
            EXPECT_TRUE(keys.insert(std::min(q, r)).second);
        }
    }
    // Aromatic bonds report order 1.5 together with the aromatic flag instead of alternating 1 and
    // 2.
    auto benzene = calculate_geometry_tables(*prepare_molecule_3d(molecule_from_identifier("c1ccccc1")));
    EXPECT_EQ(benzene.bonds[0]["Orde ikatan"], 1.5);
    EXPECT_EQ(benzene.bonds[0]["Aromatik"], true);
}

// Rows come from the 3D caffeine fixture; every RDKit 2D row must match the JSON reference within
// 1e-6 times max(1, |expected|), so a value of 300 may differ by 3e-4 and a value of 0.5 by 1e-6.
TEST(Descriptors, CaffeineMatchesRdkitsOwnValues) {
    auto mol = from_block(read_text_file(FIX / "caffeine_3d.mol"));
    Json rows = calculate_rdkit_qsar_qspr_descriptors(*mol);
    Json reference = Json::parse(read_text_file(FIX / "caffeine_rdkit_2d.json"));
    size_t finite_rows = 0, compared = 0;
    std::string previous;
    std::set<std::string> categories, seen;
    for (const auto& row : rows) {
        const std::string name = row["Descriptor"];
        double v = row["Value"];
        // Non-finite values may appear, but more than 200 rows must be finite.
        if (std::isfinite(v)) ++finite_rows;
        categories.insert(row["Category"].get<std::string>());
        std::string lower = name;
        // Rows must be sorted by case-insensitive name: each lowercased name is compared with the
        // previous one, starting from the empty string.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_LE(previous, lower);
        previous = lower;
        if (row["Category"] == "RDKit 2D") {
            ASSERT_TRUE(reference.contains(name)) << name;
            seen.insert(name);
            double expected = reference[name];
            EXPECT_NEAR(v, expected, 1e-6 * std::max(1.0, std::abs(expected))) << name;
            ++compared;
        }
    }
    EXPECT_GT(finite_rows, 200u);
    // BertzCT, Ipc and qed exist only in RDKit's Python layer.
    const std::set<std::string> python_only = {"BertzCT", "Ipc", "qed"};
    // Every reference name except the three Python-only ones must have been matched; the count
    // check after the loop also fails if a name was compared twice.
    for (auto& [name, value] : reference.items())
        if (!seen.count(name) && !python_only.count(name)) ADD_FAILURE() << "missing " << name;
    EXPECT_EQ(compared, reference.size() - 3);
    // Exactly these three categories may appear.
    EXPECT_EQ(categories, (std::set<std::string>{"Partial charge", "RDKit 2D", "RDKit 3D"}));
    // Returns the first row with that descriptor name, or null when none exists.
    auto find = [&](const std::string& name) -> const Json* {
        for (const auto& row : rows)
            if (row["Descriptor"] == name) return &row;
        return nullptr;
    };
    for (const char* name : {"Asphericity", "NPR1", "PMI3", "RadiusOfGyration", "SpherocityIndex", "MolecularVolume_A3",
                             "GasteigerCharge_Min", "GasteigerCharge_AbsSum"}) {
        EXPECT_NE(find(name), nullptr) << name;
    }
    // Volume is checked only loosely, 165 ± 25 Å³, because it comes from the 3D shape.
    EXPECT_NEAR((*find("MolecularVolume_A3"))["Value"].get<double>(), 165.0, 25.0);
}

TEST(Descriptors, ResultRows) {
    // Dipole fields of different kinds: 0.0 and the numeric string "1.5" produce rows, while null
    // and NaN are skipped; the expected names show this.
    Json result = {{"energy_kind", "scf"},       {"energy_final_h", -76.0}, {"homo_ev", -7.0},
                   {"lumo_ev", 1.0},             {"gap_ev", 8.0},           {"dipole_x_d", 0.0},
                   {"dipole_y_d", nullptr},      {"dipole_z_d", "1.5"},     {"dipole_total_d", NAN},
                   {"mep_stats", {{"min", -0.1}, {"max", 0.2}, {"mean", 0.01}}}};
    // The rows already given stay first and the ZV rows are appended after them.
    Json rows = add_zv_qsar_descriptors(Json::array({{{"Descriptor", "X"}, {"Value", 1}, {"Category", "c"}}}), result);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r["Descriptor"]);
    EXPECT_EQ(names, (std::vector<std::string>{"X", "ZV_TotalEnergy_Hartree", "ZV_HOMO_eV", "ZV_LUMO_eV",
                                               "ZV_HOMO_LUMO_Gap_eV", "ZV_Dipole_X_D", "ZV_Dipole_Z_D",
                                               "Koopmans_IonizationPotential_eV", "Koopmans_ElectronAffinity_eV",
                                               "Electronegativity_eV", "ChemicalPotential_eV", "GlobalHardness_eV",
                                               "GlobalSoftness_1_per_eV", "ElectrophilicityIndex_eV", "MEP_Min_au",
                                               "MEP_Max_au", "MEP_Mean_au"}));
    // With HOMO -7 and LUMO 1: IP = 7, EA = -1, electronegativity (7 + -1)/2 = 3, chemical
    // potential -3, hardness (7 - -1)/2 = 4, softness 1/(2·4) = 0.125 and electrophilicity
    // 3²/(2·4) = 9/8.
    EXPECT_DOUBLE_EQ(rows[7]["Value"].get<double>(), 7.0);
    EXPECT_DOUBLE_EQ(rows[9]["Value"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(rows[11]["Value"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(rows[12]["Value"].get<double>(), 0.125);
    EXPECT_DOUBLE_EQ(rows[13]["Value"].get<double>(), 9.0 / 8.0);
    EXPECT_EQ(rows[11]["Category"], "ZV / conceptual DFT");

    // Equal HOMO and LUMO give zero hardness, so softness and electrophilicity, which divide by
    // it, are left out; with no energy, gap, dipole or MEP fields, seven rows remain.
    Json equal = {{"homo_ev", -5.0}, {"lumo_ev", -5.0}};
    Json eq_rows = add_zv_qsar_descriptors(Json::array(), equal);
    std::vector<std::string> eq_names;
    for (const auto& r : eq_rows) eq_names.push_back(r["Descriptor"]);
    EXPECT_EQ(eq_names, (std::vector<std::string>{"ZV_HOMO_eV", "ZV_LUMO_eV", "Koopmans_IonizationPotential_eV",
                                                  "Koopmans_ElectronAffinity_eV", "Electronegativity_eV",
                                                  "ChemicalPotential_eV", "GlobalHardness_eV"}));

    // For a MOPAC result the heat of formation takes the place of total energy: energy_final_h
    // gives no row, and the second row is the kcal/mol value times 4.184 in kJ/mol.
    Json mopac = {{"energy_kind", "mopac_heat_of_formation"}, {"mopac_heat_of_formation_kcal_mol", -57.8}, {"energy_final_h", -12.0}};
    Json m_rows = add_zv_qsar_descriptors(Json::array(), mopac);
    ASSERT_EQ(m_rows.size(), 2u);
    EXPECT_EQ(m_rows[0]["Descriptor"], "MOPAC_HeatOfFormation_kcal_mol");
    EXPECT_DOUBLE_EQ(m_rows[1]["Value"].get<double>(), -57.8 * 4.184);
    EXPECT_EQ(m_rows[1]["Category"], "MOPAC thermochemistry");
}

TEST(Combined, RowsInOrderWithTheirTexts) {
    // Null values give no row (kj_mol in energy, Energy (eV) of step 1, MO 2's energy), and the
    // numeric "au" entry is not listed either, as the expected lines show.
    Json result = {{"mol", water_block()},
                   {"energy", {{"hartree", -76.0}, {"au", -76.0}, {"ev", -2068.0}, {"kj_mol", nullptr}, {"kcal_mol", -47690.0}, {"cm-1", 1.0}}},
                   {"delta_energy", {{"hartree", 0.0}, {"ev", 0.0}, {"kj_mol", 0.0}, {"kcal_mol", 0.0}}},
                   {"optimization_energy_history", Json::array({{{"Step", 1}, {"Energy (Eh)", -75.9}, {"Energy (eV)", nullptr}}})},
                   {"orbitals", Json::array({{{"Spin", "R"}, {"MO", 1}, {"Occupancy", 2.0}, {"Energi (eV)", -500.0}},
                                             {{"Spin", "R"}, {"MO", 2}, {"Occupancy", 0.0}, {"Energi (eV)", nullptr}}})}};
    enrich_result_common(result);
    const Json& rows = result["optimization_geometry_energies"];
    std::vector<std::string> lines;
    // Each row is flattened into one text line, so order, value, unit and detail are checked
    // together.
    for (const auto& r : rows) {
        lines.push_back(r["Jenis"].get<std::string>() + " | " + r["Parameter"].get<std::string>() + " | " +
                        float_repr(r["Nilai"].get<double>()) + " | " + r["Satuan"].get<std::string>() + " | " +
                        r["Detail"].get<std::string>());
    }
    // Order is bond lengths, then angles, total energies, optimization ΔE, optimizer step energies
    // and orbital energies; the angle value is read from result["bond_angles"], which enrichment
    // fills as well.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Bond | 1-2 | 0.9577755948028744 | Å | O-H; order=1.0; aromatic=False",
                         "Bond | 1-3 | 0.9577755948028744 | Å | O-H; order=1.0; aromatic=False",
                         "Angle | 2-1-3 | " + float_repr(result["bond_angles"][0]["Sudut (deg)"]) + " | deg | H-O-H",
                         "Energy | Total energy (hartree) | -76.0 | Eh | Final electronic energy",
                         "Energy | Total energy (ev) | -2068.0 | eV | Final electronic energy",
                         "Energy | Total energy (kcal_mol) | -47690.0 | kcal/mol | Final electronic energy",
                         "Energy | Total energy (cm-1) | 1.0 | cm-1 | Final electronic energy",
                         "Energy | Optimization ΔE (hartree) | 0.0 | Eh | E_final - E_initial",
                         "Energy | Optimization ΔE (ev) | 0.0 | eV | E_final - E_initial",
                         "Energy | Optimization ΔE (kj_mol) | 0.0 | kJ/mol | E_final - E_initial",
                         "Energy | Optimization ΔE (kcal_mol) | 0.0 | kcal/mol | E_final - E_initial",
                         "Optimization step energy | Step 1 | -75.9 | Eh | Energy recorded by geometry optimizer callback",
                         "Orbital energy | MO R 1 | -500.0 | eV | Occupancy=2.0",
                     }));

    // Under MOPAC, energy.hartree is ignored and only the heat of formation and its kJ/mol
    // conversion are listed, each with a detail saying it is not a total electronic energy.
    Json mopac = {{"energy_kind", "mopac_heat_of_formation"}, {"mopac_heat_of_formation_kcal_mol", -10.0},
                  {"energy", {{"hartree", -1.0}}}};
    Json m_rows = build_optimization_geometry_energy_rows(mopac);
    ASSERT_EQ(m_rows.size(), 2u);
    EXPECT_EQ(m_rows[0]["Detail"], "MOPAC FINAL HEAT OF FORMATION; bukan total electronic energy");
    EXPECT_EQ(m_rows[1]["Satuan"], "kJ/mol");
    EXPECT_EQ(m_rows[1]["Detail"], "Konversi dari MOPAC FINAL HEAT OF FORMATION");
}

// None of these records has a readable MolBlock (empty, garbage, absent); enrichment still fills
// empty defaults and adds no geometry rows or warnings.
TEST(Enrichment, DefaultsOnlyForUnreadableStructures) {
    struct Case {
        Json result;
        Json addon_meta;
    };
    // A named add-on other than None gets status backend_not_implemented, while a missing or None
    // add-on gives name None with status not_requested.
    const Case cases[] = {
        {{{"mol", ""}, {"addon", "UV-Vis"}}, {{"name", "UV-Vis"}, {"status", "backend_not_implemented"}}},
        {{{"mol", "garbage\nnot a molblock"}}, {{"name", "None"}, {"status", "not_requested"}}},
        {{{"addon", "None"}}, {{"name", "None"}, {"status", "not_requested"}}},
    };
    // Cases are copied because enrichment edits the record in place.
    for (auto c : cases) {
        enrich_result_common(c.result);
        EXPECT_EQ(c.result["addon_meta"], c.addon_meta);
        EXPECT_EQ(c.result["addon_results"], Json::array());
        EXPECT_EQ(c.result["thermochemistry"], Json::array());
        EXPECT_EQ(c.result["cube_files"], Json::object());
        EXPECT_EQ(c.result["mep_stats"], Json::object());
        EXPECT_FALSE(c.result.contains("bond_lengths"));
        EXPECT_FALSE(c.result.contains("analysis_warnings"));
    }
    // Values already present survive enrichment, and a readable MolBlock adds two bond rows and a
    // non-empty descriptor table.
    Json kept = {{"addon_meta", {{"name", "NMR"}, {"status", "done"}}}, {"cube_files", {{"homo", "a.cube"}}}, {"mol", water_block()}};
    enrich_result_common(kept);
    EXPECT_EQ(kept["addon_meta"]["status"], "done");
    EXPECT_EQ(kept["cube_files"]["homo"], "a.cube");
    EXPECT_EQ(kept["bond_lengths"].size(), 2u);
    EXPECT_FALSE(kept["qsar_qspr_descriptors"].empty());
}

}  // namespace
}  // namespace bx
