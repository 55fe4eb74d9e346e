/*
 * Checks the static catalogs against fixed expectations: the preset molecules with their exact
 * SMILES and stereo markings, the basis set list and its groups, the method tables of each
 * backend, the job, add-on and optimizer lists, the job predicates and the energy unit conversion.
 * Counts and positions are pinned exactly, so adding, removing or reordering any catalog entry
 * means updating these tests in step.
 */
#include "core/catalogs.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace bx;

// Pins the size at 50 and four named positions, then walks every preset to require unique names
// and neutral closed-shell entries with charge 0 and spin 0.
TEST(Catalogs, PresetsInOrderWithCategories) {
    ASSERT_EQ(MOLECULES.size(), 50u);
    // check_preset_count accepts the live catalog size here; the count-check test below shows that
    // any other count throws.
    EXPECT_NO_THROW(check_preset_count(MOLECULES.size()));
    EXPECT_EQ(MOLECULES.front().name, "Benzene");
    EXPECT_EQ(MOLECULES[3].name, "Water");
    EXPECT_EQ(MOLECULES[33].name, "5-Fluorouracil");
    EXPECT_EQ(MOLECULES.back().name, "Estradiol");
    std::set<std::string> names;
    for (const auto& p : MOLECULES) {
        // std::set::insert reports false in .second when the name is already present, which is how
        // a repeated preset is caught.
        EXPECT_TRUE(names.insert(p.name).second) << "duplicate preset " << p.name;
        EXPECT_EQ(p.charge, 0);
        EXPECT_EQ(p.spin, 0);
    }
    // The telling rows, verbatim.
    EXPECT_EQ(find_preset("Nitrobenzene")->smiles, "[O-][N+](=O)c1ccccc1");
    // SMILES strings are compared verbatim, so a rewritten or canonicalised string fails even if
    // it denotes the same molecule.
    EXPECT_EQ(find_preset("Paracetamol")->smiles, "CC(=O)NC1=CC=C(O)C=C1");
    EXPECT_EQ(find_preset("5-Fluorouracil")->smiles, "O=c1[nH]cc(F)c(=O)[nH]1");
    EXPECT_EQ(find_preset("Estradiol")->smiles, "CC12CCC3C(C1CCC2O)CCC4=CC(O)=CC=C34");
    EXPECT_EQ(find_preset("Hydroxyurea")->smiles, "NC(=O)NO");
    // Stereo is written where it belongs and left open where it does not.
    for (const char* stereo : {"Ibuprofen", "Naproxen", "Glucose", "Exemestane", "Methotrexate"})
        EXPECT_NE(find_preset(stereo)->smiles.find('@'), std::string::npos) << stereo;
    // '@' marks tetrahedral stereo in SMILES and '/' or '\' mark double-bond geometry;
    // find_first_of accepts either slash.
    for (const char* geometric : {"Tamoxifen", "Curcumin", "Resveratrol", "Sunitinib", "Axitinib"})
        EXPECT_NE(find_preset(geometric)->smiles.find_first_of("/\\"), std::string::npos) << geometric;
    // These two must carry no '@' at all, so their stereocentres stay unspecified.
    for (const char* open : {"Estradiol", "Cyclophosphamide"})
        EXPECT_EQ(find_preset(open)->smiles.find('@'), std::string::npos) << open;
}

// Benzene and Phenol both give the General label, while Water gives Small molecule, so the
// category text follows a fixed prefix.
TEST(Catalogs, PresetSourceUsesGeneralWithoutCategory) {
    EXPECT_EQ(preset_source(*find_preset("Benzene")), "Preset bawaan: General");
    EXPECT_EQ(preset_source(*find_preset("Phenol")), "Preset bawaan: General");
    EXPECT_EQ(preset_source(*find_preset("Water")), "Preset bawaan: Small molecule");
}

// The message has to name both the required 50 and the count received; FAIL fires if no exception
// is thrown at all.
TEST(Catalogs, PresetCountCheckNamesTheCount) {
    try {
        check_preset_count(49);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Preset molecule count must be 50, got 49");
    }
}

// Pins the flat list at 29 names with fixed first, last and seventh entries, and the grouped view
// at 4 groups with the last labelled Very large.
TEST(Catalogs, BasisSetsFlattenGroupsInOrder) {
    ASSERT_EQ(BASIS_SETS.size(), 29u);
    EXPECT_EQ(BASIS_SETS.front(), "STO-3G");
    EXPECT_EQ(BASIS_SETS.back(), "pcseg-3");
    EXPECT_EQ(BASIS_SETS[6], "def2-SVP");
    ASSERT_EQ(BASIS_GROUPS.size(), 4u);
    EXPECT_EQ(BASIS_GROUPS[3].first, "Very large");
    EXPECT_EQ(BASIS_GROUPS[2].second.front(), "def2-TZVPD");
}

TEST(Catalogs, MethodTables) {
    ASSERT_EQ(PYSCF_METHODS.size(), 20u);
    EXPECT_EQ(PYSCF_METHODS.front().name, "HF");
    EXPECT_EQ(PYSCF_METHODS.back().name, "MP2");
    EXPECT_FALSE(find_pyscf_method("MP2")->opt);
    // hf_reference is optional: HF maps to AUTO, UHF to UHF, and a functional such as B3LYP holds
    // no value.
    EXPECT_EQ(find_pyscf_method("HF")->hf_reference, "AUTO");
    EXPECT_EQ(find_pyscf_method("UHF")->hf_reference, "UHF");
    EXPECT_FALSE(find_pyscf_method("B3LYP")->hf_reference.has_value());
    EXPECT_EQ(find_pyscf_method("LDA (SVWN)")->xc, "SVWN");
    // Omega, not a Latin w; the xc string is the plain spelling.
    ASSERT_NE(find_pyscf_method("\u03c9B97X-D3BJ"), nullptr);
    EXPECT_EQ(find_pyscf_method("\u03c9B97X-D3BJ")->xc, "WB97X-D3BJ");
    EXPECT_EQ(find_pyscf_method("wB97X-D3BJ"), nullptr);
    EXPECT_EQ(find_pyscf_method("b3lyp"), nullptr);

    // Membership is explicit: AM1 is listed, but MINDO/3 and PM5 are not among the 13 MOPAC
    // methods.
    EXPECT_EQ(MOPAC_METHODS.size(), 13u);
    EXPECT_EQ(MOPAC_METHODS.back(), "PM7");
    EXPECT_TRUE(contains(MOPAC_METHODS, "AM1"));
    EXPECT_FALSE(contains(MOPAC_METHODS, "MINDO/3"));
    EXPECT_FALSE(contains(MOPAC_METHODS, "PM5"));
    EXPECT_EQ(XTB_METHODS.front(), "GFN2-xTB");
    EXPECT_EQ(ORCA_METHODS.size(), 10u);
}

TEST(Catalogs, JobsAddonsOptimizers) {
    ASSERT_EQ(JOBS.size(), 6u);
    EXPECT_EQ(JOBS[2], "Geometry Optimization");
    ASSERT_EQ(ADDON_OPTIONS.size(), 8u);
    EXPECT_EQ(ADDON_OPTIONS.front(), "None");
    EXPECT_EQ(ADDON_OPTIONS[6], "\u0394H f (g3mp2)");
    EXPECT_EQ(ADDON_OPTIONS[7], "NBO (def2-tzpp)");
    ASSERT_EQ(OPTIMIZERS.size(), 3u);
    EXPECT_TRUE(OPTIMIZERS[0].starts_with("geomeTRIC"));
    EXPECT_TRUE(OPTIMIZERS[1].starts_with("PyBerny"));
    EXPECT_TRUE(OPTIMIZERS[2].starts_with("ASE"));
}

// "Geometry Optimization + Frequency" counts as both kinds, and the lowercase spelling matches
// neither, so both predicates are case sensitive.
TEST(Catalogs, JobPredicates) {
    struct Case { const char* job; bool freq; bool opt; };
    const Case cases[] = {
        {"Single Point", false, false},
        {"Single Point + Gradient", false, false},
        {"Geometry Optimization", false, true},
        {"Geometry Optimization + Final Gradient", false, true},
        {"Frequency Analysis", true, false},
        {"Geometry Optimization + Frequency", true, true},
        {"geometry optimization", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_frequency_job(c.job), c.freq) << c.job;
        EXPECT_EQ(is_optimization_job(c.job), c.opt) << c.job;
    }
}

TEST(Catalogs, EnergyUnits) {
    // With no energy, all six units are present and every value is null, so callers always see the
    // same keys.
    Json none = energy_units(std::nullopt);
    ASSERT_EQ(none.size(), 6u);
    std::vector<std::string> keys;
    // Collecting key() while iterating checks insertion order, not just key presence.
    for (auto it = none.begin(); it != none.end(); ++it) {
        keys.push_back(it.key());
        EXPECT_TRUE(it.value().is_null());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"hartree", "au", "ev", "kj_mol", "kcal_mol", "cm-1"}));
    
    // A zero energy still yields numbers, not nulls, in every unit.
    Json zero = energy_units(0.0);
    for (auto& v : zero) {
        ASSERT_TRUE(v.is_number());
        EXPECT_EQ(v.get<double>(), 0.0);
    }

    Json e = energy_units(-1.5);
    EXPECT_EQ(e["hartree"].get<double>(), -1.5);
    EXPECT_EQ(e["au"].get<double>(), -1.5);
    // Example: -1.5 hartree times 27.211386245988 is about -40.817 eV; EXPECT_DOUBLE_EQ allows a
    // few units of last-place rounding.
    EXPECT_DOUBLE_EQ(e["ev"].get<double>(), -1.5 * 27.211386245988);
    EXPECT_DOUBLE_EQ(e["kj_mol"].get<double>(), -1.5 * 2625.4996394799);
    EXPECT_DOUBLE_EQ(e["kcal_mol"].get<double>(), -1.5 * 627.5094740631);
    EXPECT_DOUBLE_EQ(e["cm-1"].get<double>(), -1.5 * 219474.6313705);
}
