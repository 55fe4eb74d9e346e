/*
 * Tests reading molecules from identifiers, local paths and raw bytes, building specs, 3D
 * preparation and the text exports used later. Identifier cases check canonical SMILES, InChI,
 * InChIKey and formula, and check that 3D preparation keeps them. Preparation tests fix how the
 * seed, the cache and pre-optimisation affect coordinates, and check the atom limit. Reading tests
 * cover each supported extension, charge hints for XYZ, and the exact Indonesian or Open Babel
 * error texts; error_of turns a thrown bx::Error into its message so failures compare as strings.
 */
#include "structures/structures.h"

#include "core/catalogs.h"
#include "core/errors.h"

#include <GraphMol/Conformer.h>
#include <GraphMol/ROMol.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace bx {
namespace {

const std::filesystem::path FIX = std::filesystem::path(BX_FIXTURES_DIR) / "structures";

// Returns the message of a bx::Error thrown by f, or <no error> when f returns normally; other
// exception types propagate.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}


// Inputs mix non-canonical SMILES and InChI; a chiral centre, E and Z double bonds and charges
// must survive into every identifier.
TEST(Identifiers, KnownMolecules) {
    struct Case {
        const char* input;
        const char* smiles;
        const char* inchi;
        const char* inchikey;
        const char* formula;
    };
    const Case cases[] = {
        {"OCC", "CCO", "InChI=1S/C2H6O/c1-2-3/h3H,2H2,1H3", "LFQSCWFLJHTTHZ-UHFFFAOYSA-N", "C2H6O"},
        {"Cn1cnc2c1c(=O)n(C)c(=O)n2C", "Cn1c(=O)c2c(ncn2C)n(C)c1=O",
         "InChI=1S/C8H10N4O2/c1-10-4-9-6-5(10)7(13)12(3)8(14)11(6)2/h4H,1-3H3", "RYYVLZVUVIJVGH-UHFFFAOYSA-N",
         "C8H10N4O2"},
        {"InChI=1S/C3H7NO2/c1-2(4)3(5)6/h2H,4H2,1H3,(H,5,6)/t2-/m0/s1", "C[C@H](N)C(=O)O",
         "InChI=1S/C3H7NO2/c1-2(4)3(5)6/h2H,4H2,1H3,(H,5,6)/t2-/m0/s1", "QNAYBMKLOCPYGJ-REOHCLBHSA-N", "C3H7NO2"},
        {"C/C=C/C", "C/C=C/C", "InChI=1S/C4H8/c1-3-4-2/h3-4H,1-2H3/b4-3+", "IAQRGUVFOMOMEM-ONEGZZNKSA-N", "C4H8"},
        {"InChI=1S/C4H8/c1-3-4-2/h3-4H,1-2H3/b4-3-", "C/C=C\\C", "InChI=1S/C4H8/c1-3-4-2/h3-4H,1-2H3/b4-3-",
         "IAQRGUVFOMOMEM-ARJAWSKDSA-N", "C4H8"},
        {"[O-][N+](=O)c1ccccc1", "O=[N+]([O-])c1ccccc1", "InChI=1S/C6H5NO2/c8-7(9)6-4-2-1-3-5-6/h1-5H",
         "LQNUZADURLCDLV-UHFFFAOYSA-N", "C6H5NO2"},
        {"[NH4+]", "[NH4+]", "InChI=1S/H3N/h1H3/p+1", "QGZKDVFQNNGYKY-UHFFFAOYSA-O", "H4N+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto mol = molecule_from_identifier(c.input);
        Json ids = molecule_identifiers(*mol);
        EXPECT_EQ(ids["smiles"], c.smiles);
        EXPECT_EQ(ids["inchi"], c.inchi);
        EXPECT_EQ(ids["inchikey"], c.inchikey);
        EXPECT_EQ(ids["formula"], c.formula);
        // The same identity survives 3D preparation.
        Json ids3d = molecule_identifiers(*prepare_molecule_3d(mol));
        EXPECT_EQ(ids3d["smiles"], c.smiles);
        EXPECT_EQ(ids3d["inchi"], c.inchi);
    }
}

// Binary mode passes the bytes to the parsers unchanged; a missing file yields an empty string.
std::string read_fixture(const std::string& name) {
    std::ifstream in(FIX / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Coordinates in atom order from mol_to_pyscf_atoms, compared exactly with == in the tests below.
std::vector<std::array<double, 3>> coords_of(const RDKit::ROMol& mol) {
    std::vector<std::array<double, 3>> out;
    for (const auto& a : mol_to_pyscf_atoms(mol)) out.push_back(a.xyz);
    return out;
}

TEST(Presets, EveryPresetBuildsWithItsFormula) {
    for (const auto& preset : MOLECULES) {
        SCOPED_TRACE(preset.name);
        // The last argument is the multiplicity, taken as spin + 1, and the molblock must read
        // back with a 3D conformer.
        Json spec = make_spec(preset.name, molecule_from_identifier(preset.smiles), preset_source(preset),
                              DEFAULT_EMBED_SEED, true, preset.charge, preset.spin + 1);
        EXPECT_EQ(spec["formula"], preset.formula);
        EXPECT_EQ(spec["charge"], preset.charge);
        auto back = mol_from_molblock(spec["molblock"].get<std::string>());
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->getConformer().is3D());
    }
}

// Charge defaults to the sum of formal charges: nitro's +1 and -1 cancel, acetate gives -1, and an
// explicit charge of 0 overrides it.
TEST(Spec, KeysAndChargeFromFormalCharges) {
    Json spec = make_spec("Nitro", molecule_from_identifier("[O-][N+](=O)c1ccccc1"), "SMILES");
    std::vector<std::string> keys;
    for (auto& [k, v] : spec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "molblock", "formula", "smiles", "inchi", "inchikey",
                                              "mw", "charge", "multiplicity"}));
    EXPECT_EQ(spec["charge"], 0);
    EXPECT_EQ(spec["multiplicity"], 1);
    EXPECT_NEAR(spec["mw"].get<double>(), 123.111, 1e-3);
    EXPECT_EQ(make_spec("A", molecule_from_identifier("CC(=O)[O-]"), "SMILES")["charge"], -1);
    EXPECT_EQ(make_spec("A", molecule_from_identifier("CC(=O)[O-]"), "SMILES", 1, true, 0)["charge"], 0);
}

// The same seed gives identical coordinates cold, warm and after clearing the cache with a freshly
// parsed molecule; another seed or skipping pre-optimisation must change them.
TEST(Preparation, SameSeedSameCoordinatesWithAndWithoutCache) {
    auto mol = molecule_from_identifier("CC(C)Cc1ccc(cc1)C(C)C(=O)O");
    clear_prepare_cache();
    auto cold = coords_of(*prepare_molecule_3d(mol, 7));
    auto warm = coords_of(*prepare_molecule_3d(mol, 7));
    // Only the second seed-7 call is a cache hit.
    EXPECT_EQ(prepare_cache_stats().hits, 1u);
    clear_prepare_cache();
    auto cold_again = coords_of(*prepare_molecule_3d(molecule_from_identifier("CC(C)Cc1ccc(cc1)C(C)C(=O)O"), 7));
    EXPECT_EQ(cold, warm);
    EXPECT_EQ(cold, cold_again);
    auto other_seed = coords_of(*prepare_molecule_3d(mol, 8));
    EXPECT_NE(cold, other_seed);
    auto no_preopt = coords_of(*prepare_molecule_3d(mol, 7, false));
    EXPECT_NE(cold, no_preopt);
}

// Preparation works on a copy: the input keeps 3 heavy atoms and no conformer, while the result
// gains 6 hydrogens and one 3D conformer.
TEST(Preparation, InputUnchangedHydrogensAddedAndNullRejected) {
    auto mol = molecule_from_identifier("CCO");
    auto prepared = prepare_molecule_3d(mol);
    EXPECT_EQ(mol->getNumAtoms(), 3u);
    EXPECT_EQ(mol->getNumConformers(), 0u);
    EXPECT_EQ(prepared->getNumAtoms(), 9u);
    EXPECT_EQ(prepared->getNumConformers(), 1u);
    EXPECT_TRUE(prepared->getConformer().is3D());
    EXPECT_EQ(error_of([] { prepare_molecule_3d(nullptr); }), "Objek molekul kosong/tidak valid.");
    // 700 carbons plus 2·700 + 2 hydrogens make 2102 atoms, which is over the 2000 limit; the
    // count includes hydrogens.
    EXPECT_EQ(error_of([] { prepare_molecule_3d(molecule_from_identifier(std::string(700, 'C'))); }),
              "Molekul terlalu besar untuk embedding 3D (2102 atom, batas 2000). Gunakan file struktur yang sudah "
              "berisi koordinat 3D.");
}

// A flat 2D MOL is embedded, so some z moves off zero; an SDF that already has 3D coordinates is
// kept as is unless pre-optimisation is asked for, which moves atoms.
TEST(Preparation, TwoDimensionalMolIsEmbeddedThreeDimensionalKept) {
    auto flat = molecule_from_local_path((FIX / "ethanol_2d.mol").string());
    auto prepared = prepare_molecule_3d(flat, DEFAULT_EMBED_SEED, false);
    bool any_z = false;
    for (const auto& a : mol_to_pyscf_atoms(*prepared)) any_z = any_z || std::abs(a.xyz[2]) > 1e-3;
    EXPECT_TRUE(any_z);

    auto sdf = molecule_from_local_path((FIX / "two_records.sdf").string());
    auto kept = prepare_molecule_3d(sdf, DEFAULT_EMBED_SEED, false);
    EXPECT_EQ(coords_of(*sdf), coords_of(*kept));
    auto refined = prepare_molecule_3d(sdf, DEFAULT_EMBED_SEED, true);
    EXPECT_NE(coords_of(*sdf), coords_of(*refined));
}

// The extension chooses the reader. Hydrogens listed in the file stay (SDF, MOL2, PDB, XYZ, CML),
// while SMILES and InChI text and the 2D MOL give heavy atoms only.
TEST(Reading, FilesByExtension) {
    struct Case {
        const char* file;
        int charge_hint;
        const char* smiles;
        unsigned atoms;
    };
    const Case cases[] = {
        {"two_records.sdf", 0, "CCO", 9},        // first record only, hydrogens kept
        {"ethanol_2d.mol", 0, "CCO", 3},
        {"water.mol2", 0, "O", 3},
        {"acetone.pdb", 0, "CC(C)=O", 10},
        {"nitrobenzene.xyz", 0, "O=[N+]([O-])c1ccccc1", 14},
        {"ammonium_cation.xyz", 1, "[NH4+]", 5},
        {"acetate_anion.xyz", -1, "CC(=O)[O-]", 7},
        {"methanol_inchi.txt", 0, "CO", 2},
        {"phenol_comment.txt", 0, "Oc1ccccc1", 7},
        {"acetic.smi", 0, "CC(=O)O", 4},
        {"methane.cml", 0, "C", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // XYZ files carry no charge, so the hint decides: ammonium needs +1 and acetate -1 to
        // reach their charged SMILES.
        auto mol = molecule_from_bytes(c.file, read_fixture(c.file), c.charge_hint);
        ASSERT_TRUE(mol);
        EXPECT_EQ(mol->getNumAtoms(), c.atoms);
        EXPECT_EQ(molecule_identifiers(*mol)["smiles"], c.smiles);
    }
}

// With hint 0 the ammonium XYZ still gets its four N-H bonds, but its formal charges sum to zero.
TEST(Reading, ChargedXyzWithoutTheRightHintKeepsConnectivity) {
    auto mol = molecule_from_bytes("ammonium_cation.xyz", read_fixture("ammonium_cation.xyz"), 0);
    EXPECT_EQ(mol->getNumBonds(), 4u);
    EXPECT_EQ(formal_charge(*mol), 0);
}

TEST(Reading, FailureMessages) {
    const std::string garbage = read_fixture("garbage.sdf");
    // The input is trimmed before it is quoted in the message, a directory counts as not found,
    // and ~ expands through HOME.
    EXPECT_EQ(error_of([] { molecule_from_identifier("  "); }), "SMILES/InChI kosong.");
    EXPECT_EQ(error_of([] { molecule_from_identifier(" C1CC "); }), "SMILES/InChI tidak valid: C1CC");
    EXPECT_EQ(error_of([] { molecule_from_identifier("InChI=1S/garbage"); }), "SMILES/InChI tidak valid: InChI=1S/garbage");
    EXPECT_EQ(error_of([] { molecule_from_local_path("/nonexistent/x.sdf"); }), "File tidak ditemukan: /nonexistent/x.sdf");
    EXPECT_EQ(error_of([] { molecule_from_local_path(FIX.string()); }), "File tidak ditemukan: " + FIX.string());
    // HOME stays changed for the rest of the process; only the ~ lookups below use it.
    setenv("HOME", FIX.c_str(), 1);
    EXPECT_EQ(error_of([] { molecule_from_local_path("~/missing.mol"); }), "File tidak ditemukan: " + (FIX / "missing.mol").string());
    EXPECT_EQ(molecule_from_local_path("~/acetic.smi")->getNumAtoms(), 4u);
    // Whitespace-only SMILES content gives the same empty-input error as an identifier.
    EXPECT_EQ(error_of([] { molecule_from_bytes("a.smi", " \n "); }), "SMILES/InChI kosong.");
    EXPECT_EQ(error_of([] { molecule_from_bytes("notes.qqq", "just words"); }),
              "Format .qqq belum didukung langsung oleh RDKit. Pasang Open Babel agar format tambahan dapat dikonversi otomatis.");
    // Without an extension the converter sees "input.dat" and finds no reader for it.
    EXPECT_EQ(error_of([] { molecule_from_bytes("README", "just words"); }),
              "Open Babel gagal membaca README: Problems reading an output file: Could not determine the format of this "
              "file. Please report it to the openbabel-discuss @ lists.sourceforge.net mailing list.");
    // Only the prefix is checked here; the rest of the text is Open Babel's own message.
    EXPECT_EQ(error_of([&] { molecule_from_bytes("garbage.sdf", garbage); }).rfind("Open Babel gagal membaca garbage.sdf: ", 0), 0u);
    EXPECT_EQ(error_of([] { molecule_from_bytes("count_lies.xyz", read_fixture("count_lies.xyz")); }).rfind("Open Babel gagal membaca count_lies.xyz: ", 0), 0u);
}

// New coordinates are placed on the template's atoms in order and give one 3D conformer; the bare
// O template has one atom, while prepared water has three, so two coordinates are an error.
TEST(Coordinates, NewCoordsOnTemplate) {
    auto tmpl = molecule_from_identifier("O");
    auto moved = rdkit_with_new_coords(*tmpl, {{1.0, -2.0, 3.5}});
    ASSERT_EQ(moved->getNumConformers(), 1u);
    EXPECT_TRUE(moved->getConformer().is3D());
    EXPECT_EQ(mol_to_pyscf_atoms(*moved)[0].xyz, (std::array<double, 3>{1.0, -2.0, 3.5}));
    auto water = prepare_molecule_3d(tmpl);
    EXPECT_EQ(error_of([&] { rdkit_with_new_coords(*water, {{0, 0, 0}, {1, 0, 0}}); }),
              "Jumlah koordinat final tidak sama dengan jumlah atom pada struktur awal.");
}

// The symbol takes two columns, then each coordinate has ten decimals right-aligned in 13 columns
// after a space; -10.5 needs 14 and widens its field. A newline in the title becomes a space.
TEST(Texts, XyzLayout) {
    auto mol = rdkit_with_new_coords(*molecule_from_identifier("[Cl-].[Na+]"), {{0.0, 1.23456789, -0.123456789}, {-10.5, 0, 0}});
    EXPECT_EQ(mol_to_xyz(*mol, "salt"),
              "2\nsalt\nCl  0.0000000000  1.2345678900 -0.1234567890\nNa -10.5000000000  0.0000000000  0.0000000000\n");
    EXPECT_EQ(mol_to_xyz(*mol, "two\nlines").substr(0, 12), "2\ntwo lines\n");
}

// MOL and SDF are fixed byte for byte, with SDF being the MOL block plus the $$$$ terminator; PDB
// is checked only for its header, the oxygen HETATM line and the closing END.
TEST(Texts, WaterExports) {
    auto water = rdkit_with_new_coords(*prepare_molecule_3d(molecule_from_identifier("O")),
                                       {{0.0, 0.0, 0.1173}, {0.0, 0.7572, -0.4692}, {0.0, -0.7572, -0.4692}});
    Json f = export_bonded_formats(*water, "Water");
    std::vector<std::string> keys;
    for (auto& [k, v] : f.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mol", "sdf", "pdb", "xyz"}));
    const std::string mol = f["mol"];
    const std::string expected_block =
        "Water\n     RDKit          3D\n\n"
        "  3  2  0  0  0  0  0  0  0  0999 V2000\n"
        "    0.0000    0.0000    0.1173 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
        "    0.0000    0.7572   -0.4692 H   0  0  0  0  0  0  0  0  0  0  0  0\n"
        "    0.0000   -0.7572   -0.4692 H   0  0  0  0  0  0  0  0  0  0  0  0\n"
        "  1  2  1  0\n  1  3  1  0\nM  END\n";
    EXPECT_EQ(mol, expected_block + "\n");
    EXPECT_EQ(f["sdf"], expected_block + "\n$$$$\n");
    EXPECT_EQ(f["xyz"],
              "3\nWater\nO   0.0000000000  0.0000000000  0.1173000000\nH   0.0000000000  0.7572000000 -0.4692000000\n"
              "H   0.0000000000 -0.7572000000 -0.4692000000\n");
    const std::string pdb = f["pdb"];
    EXPECT_EQ(pdb.substr(0, 16), "COMPND    Water\n");
    EXPECT_NE(pdb.find("HETATM    1  O1  UNL     1       0.000   0.000   0.117  1.00  0.00           O"), std::string::npos);
    EXPECT_EQ(pdb.substr(pdb.size() - 4), "END\n");
}

// Net charge is the sum of formal charges: two ammonium ions cancel sulfate, and Fe3+ gives 3.
TEST(Charge, FormalChargeSums) {
    EXPECT_EQ(formal_charge(*molecule_from_identifier("[O-][N+](=O)c1ccccc1")), 0);
    EXPECT_EQ(formal_charge(*molecule_from_identifier("[NH4+].[NH4+].[O-]S([O-])(=O)=O")), 0);
    EXPECT_EQ(formal_charge(*molecule_from_identifier("[Fe+3]")), 3);
}

}  // namespace
}  // namespace bx
