/*
 * Checks the result tables built from PySCF-style outputs: frontier-orbital picking, per-orbital
 * and Mulliken rows, energy history rows, harmonic frequencies from a Hessian, and UV-Vis and NMR
 * add-on rows. Each test builds small inputs by hand, so every expected number can be traced back
 * to those inputs. The frequency tests share two helpers. One builds a diatomic Hessian as a 2×2
 * grid of 3×3 per-atom blocks, and the other builds a flat n×n zero matrix. Each expected
 * frequency is the square root of a mass-weighted Hessian eigenvalue times FACTOR, with imaginary
 * modes shown as negative values.
 */
#include "engines/pyscf/pyscf.h"

#include "core/catalogs.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace bx;

namespace {

// Every frequency expectation below is sqrt(eigenvalue) * FACTOR, where the eigenvalue is that of
// the mass-weighted Hessian.
constexpr double FACTOR = 5140.487143715828;

// One frontier-orbital case: the orbital set passed in and the expected labels, or null when no
// such orbital is expected.
struct FrontierCase {
    const char* what;
    OrbitalSet orbitals;
    // A label is a channel prefix ("R", "α" or "β") plus a 1-based orbital number; for example,
    // "R2" is the second restricted orbital.
    Json homo_index, lumo_index;
};

}  // namespace

TEST(Frontier, PicksAcrossChannelsWithTiesToFirst) {
    // The literals read as {unrestricted flag, energies per channel, occupations per channel}. In
    // the unrestricted case the HOMO is alpha 2 at -0.3, above beta's only occupied -0.9. The LUMO
    // is beta 2 at 0.1, below alpha's 0.5. In the tie case both channels match and alpha wins.
    const std::vector<FrontierCase> cases = {
        {"restricted", {false, {{-1.0, -0.5, 0.2, 0.4}}, {{2, 2, 0, 0}}}, "R2", "R3"},
        {"restricted open shell: singly occupied is occupied", {false, {{-1.0, -0.3, 0.1}}, {{2, 1, 0}}}, "R2", "R3"},
        {"unrestricted, HOMO in alpha, LUMO in beta", {true, {{-1.0, -0.3, 0.5}, {-0.9, 0.1, 0.6}}, {{1, 1, 0}, {1, 0, 0}}},
         "α2", "β2"},
        {"tie goes to alpha and lower index", {true, {{-0.4, 0.2}, {-0.4, 0.2}}, {{1, 0}, {1, 0}}}, "α1", "α2"},
        {"fractional occupation counts as occupied", {false, {{-0.4, -0.1, 0.3}}, {{2, 1e-12, 0}}}, "R2", "R3"},
        {"no empty orbital", {false, {{-1.0, -0.5}}, {{2, 2}}}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Json f = calculate_frontier_orbitals(c.orbitals);
        EXPECT_EQ(f["homo_index"], c.homo_index) << c.what;
        EXPECT_EQ(f["lumo_index"], c.lumo_index) << c.what;
        // When no HOMO label is expected, the energy and gap derived from it must be null as well,
        // not zero.
        if (c.homo_index.is_null()) {
            EXPECT_TRUE(f["gap_ev"].is_null()) << c.what;
            EXPECT_TRUE(f["homo_ev"].is_null()) << c.what;
        }
    }
    // Worked example: the HOMO is -0.5 Eh and the LUMO 0.2 Eh, so the gap is 0.2 - (-0.5) = 0.7
    // Eh, and both values are converted to eV.
    Json f = calculate_frontier_orbitals({false, {{-1.0, -0.5, 0.2}}, {{2, 2, 0}}});
    EXPECT_DOUBLE_EQ(f["homo_ev"].get<double>(), -0.5 * HARTREE_TO_EV);
    EXPECT_DOUBLE_EQ(f["gap_ev"].get<double>(), 0.7 * HARTREE_TO_EV);
}

TEST(Tables, OrbitalRowsAlphaFirstThenBeta) {
    // Two orbitals per channel give four rows: the alpha orbitals first, then the beta ones, with
    // MO numbering restarting at 1 for beta.
    Json rows = orbital_dataframe({true, {{-1.0, 0.5}, {-0.8, 0.6}}, {{1, 0}, {0, 0}}});
    ASSERT_EQ(rows.size(), 4u);
    // The exact dump pins key order and number formatting: the occupancy is written as 1.0, and
    // -1.0 Eh appears converted to eV.
    EXPECT_EQ(rows[0].dump(), R"j({"Spin":"α","MO":1,"Occupancy":1.0,"Energi (eV)":-27.211386245988})j");
    EXPECT_EQ(rows[2]["Spin"], "β");
    EXPECT_EQ(rows[2]["MO"], 1);
    EXPECT_EQ(rows[3]["Occupancy"], 0.0);
}

TEST(Tables, MullikenEmptyWhenChargesMissing) {
    // Without charges the result is an empty array, not rows holding null charges.
    EXPECT_EQ(mulliken_dataframe({"O", "H"}, std::nullopt), Json::array());
    Json rows = mulliken_dataframe({"O", "H", "H"}, std::vector<double>{-0.4, 0.2, 0.2});
    // Atom numbers are 1-based, so the second atom, H, is Atom 2.
    EXPECT_EQ(rows[1].dump(), R"j({"Atom":2,"Unsur":"H","Muatan Mulliken (e)":0.2})j");
}

TEST(Tables, HistoryRowsCarryFourUnitsAndNullForMissingEnergy) {
    // A missing energy still produces a row, and each of its unit columns is null.
    Json rows = energy_history_rows({-1.5, std::nullopt});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["Step"], 1);
    EXPECT_DOUBLE_EQ(rows[0]["Energy (kcal/mol)"].get<double>(), -1.5 * HARTREE_TO_KCAL_MOL);
    // Five keys: Step plus the energy in four units.
    EXPECT_EQ(rows[0].size(), 5u);
    EXPECT_TRUE(rows[1]["Energy (Eh)"].is_null());
    EXPECT_TRUE(rows[1]["Energy (kJ/mol)"].is_null());
}

namespace {

// A diatomic along z with force constant k: one mode at sqrt(2k/m) for equal masses m.
Json diatomic_pairs(double k, double off_diag_upper, double off_diag_lower) {
    Json h = Json::array();
    for (int i = 0; i < 2; ++i) {
        Json row = Json::array();
        for (int j = 0; j < 2; ++j) {
            Json block = Json::array({Json::array({0.0, 0.0, 0.0}), Json::array({0.0, 0.0, 0.0}),
                                      Json::array({0.0, 0.0, 0.0})});
            // Diagonal blocks get k. Off-diagonal blocks take the upper value when i < j and the
            // lower one when i > j, so passing two different values builds an unsymmetric Hessian.
            // Only the zz entry is set, so the coupling lies along the bond axis alone.
            double v = i == j ? k : (i < j ? off_diag_upper : off_diag_lower);
            block[2][2] = v;
            row.push_back(block);
        }
        h.push_back(row);
    }
    return h;
}

// The flat n×n layout, the second Hessian shape that hessian_to_frequencies accepts.
Json zeros(size_t n) {
    Json h = Json::array();
    for (size_t r = 0; r < n; ++r) h.push_back(Json(std::vector<double>(n, 0.0)));
    return h;
}

}  // namespace

TEST(Frequencies, DiatomicInBothLayoutsAndUnsymmetricInput) {
    std::vector<double> masses = {1.0, 1.0};
    std::vector<std::array<double, 3>> coords = {{0, 0, 0}, {0, 0, 1}};
    // With k = 1 and unit masses, the zz part is [[1, -1], [-1, 1]], whose eigenvalues are 0 and
    // 2, so the single vibration is sqrt(2) * FACTOR.
    Json pair = hessian_to_frequencies(diatomic_pairs(1.0, -1.0, -1.0), masses, coords);
    // A diatomic keeps one mode (3·2 − 5).
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_NEAR(pair[0]["Frequency (cm-1)"].get<double>(), std::sqrt(2.0) * FACTOR, 1e-9);
    EXPECT_EQ(pair[0]["Mode"], 1);
    EXPECT_EQ(pair[0]["Imaginary"], false);

    // The same Hessian written flat: index 2 is the first atom's z and index 5 the second atom's
    // z. The result must equal the block layout row for row.
    Json flat = zeros(6);
    flat[2][2] = 1.0;
    flat[5][5] = 1.0;
    flat[2][5] = -1.0;
    flat[5][2] = -1.0;
    EXPECT_EQ(hessian_to_frequencies(flat, masses, coords), pair);

    // (H + Hᵀ)/2 of an unsymmetric matrix gives the same mode.
    EXPECT_EQ(hessian_to_frequencies(diatomic_pairs(1.0, -2.0, 0.0), masses, coords), pair);
}

TEST(Frequencies, MassWeightingUsesBothMasses) {
    // k = 1, masses 1 and 4: the mode is sqrt(k (1/m1 + 1/m2)).
    Json rows = hessian_to_frequencies(diatomic_pairs(1.0, -1.0, -1.0), {1.0, 4.0}, {{{0, 0, 0}}, {{0, 0, 1}}});
    // Worked example: dividing each entry by sqrt(m_i m_j) gives [[1, -0.5], [-0.5, 0.25]]. Its
    // trace is 1.25 and its determinant 0, so the nonzero eigenvalue is 1.25.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0]["Frequency (cm-1)"].get<double>(), std::sqrt(1.25) * FACTOR, 1e-9);
}

TEST(Frequencies, NegativeCurvatureIsImaginaryAndListedFirst) {
    // Three atoms, bent: one negative and one positive eigenvalue beside zeros.
    Json h = zeros(9);
    h[0][0] = -0.25;  // atom 1, x
    h[4][4] = 0.5;    // atom 2, y
    std::vector<std::array<double, 3>> bent = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The eigenvalues are -0.25, 0.5 and seven zeros. A bent triatomic keeps three modes, listed
    // ascending: the negative one, a zero, then the positive one.
    Json rows = hessian_to_frequencies(h, {1.0, 1.0, 1.0}, bent);
    ASSERT_EQ(rows.size(), 3u);
    // The negative eigenvalue gives sqrt(0.25) = 0.5, reported as -0.5 * FACTOR and flagged
    // Imaginary.
    EXPECT_NEAR(rows[0]["Frequency (cm-1)"].get<double>(), -0.5 * FACTOR, 1e-9);
    EXPECT_EQ(rows[0]["Imaginary"], true);
    EXPECT_EQ(rows[1]["Frequency (cm-1)"], 0.0);
    EXPECT_NEAR(rows[2]["Frequency (cm-1)"].get<double>(), std::sqrt(0.5) * FACTOR, 1e-9);
}

TEST(Frequencies, ModeCountsForAtomDiatomicLinearAndBent) {
    struct Case {
        const char* what;
        std::vector<std::array<double, 3>> coords;
        size_t modes;
    };
    const std::vector<Case> cases = {
        {"atom", {{0, 0, 0}}, 0},
        {"diatomic", {{0, 0, 0}, {0, 0, 1.1}}, 1},
        {"linear triatomic", {{0, 0, -1.16}, {0, 0, 0}, {0, 0, 1.16}}, 4},
        {"bent triatomic", {{0, 0, 0.12}, {0, 0.76, -0.47}, {0, -0.76, -0.47}}, 3},
    };
    for (const auto& c : cases) {
        std::vector<double> masses(c.coords.size(), 12.0);
        // The Hessian is all zeros and the masses are equal, so only the geometry differs between
        // cases. The expected counts are 3N − 6 for bent, 3N − 5 for linear and diatomic, and none
        // for a lone atom.
        EXPECT_EQ(hessian_to_frequencies(zeros(3 * c.coords.size()), masses, c.coords).size(), c.modes) << c.what;
    }
}

TEST(Frequencies, WrongSizeIsAnError) {
    // A 5×5 matrix cannot hold the 3 × 2 coordinates of two atoms, so the call must throw.
    EXPECT_THROW(hessian_to_frequencies(zeros(5), {1.0, 1.0}, {{{0, 0, 0}}, {{0, 0, 1}}}), Error);
}

TEST(AddonRows, UvVisWavelengthAndMissingStrengths) {
    // No strengths are given, so every strength is null. A zero excitation energy gives a null
    // wavelength rather than a division by zero.
    Json rows = uvvis_rows("TDA", {0.25, 0.0}, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["State"], 1);
    EXPECT_EQ(rows[0]["Method"], "TDA");
    // The wavelength is EV_NM divided by the excitation energy in eV, here 0.25 Eh converted.
    EXPECT_DOUBLE_EQ(rows[0]["Wavelength (nm)"].get<double>(), EV_NM / (0.25 * HARTREE_TO_EV));
    EXPECT_TRUE(rows[0]["Oscillator Strength"].is_null());
    EXPECT_TRUE(rows[1]["Wavelength (nm)"].is_null());

    // A NaN strength is reported as null, the same as a missing one.
    rows = uvvis_rows("TDHF", {0.3}, std::vector<double>{std::nan("")});
    EXPECT_TRUE(rows[0]["Oscillator Strength"].is_null());
    rows = uvvis_rows("TDHF", {0.3}, std::vector<double>{0.125});
    EXPECT_EQ(rows[0]["Oscillator Strength"], 0.125);
}

TEST(AddonRows, NmrIsotropicEigenvaluesAndTensor) {
    Json tensors = Json::array({Json::array({Json::array({3.0, 1.0, 0.0}), Json::array({-1.0, 3.0, 0.0}),
                                             Json::array({0.0, 0.0, 6.0})})});
    Json rows = nmr_rows({"H"}, tensors);
    ASSERT_EQ(rows.size(), 1u);
    const Json& r = rows[0];
    EXPECT_EQ(r["Unsur"], "H");
    // Isotropic shielding is trace / 3 = (3 + 3 + 6) / 3 = 4.
    EXPECT_DOUBLE_EQ(r["Isotropic Shielding (ppm)"].get<double>(), 4.0);
    // The antisymmetric part drops out of the eigenvalues.
    EXPECT_NEAR(r["Eigenvalue 1 (ppm)"].get<double>(), 3.0, 1e-12);
    EXPECT_NEAR(r["Eigenvalue 2 (ppm)"].get<double>(), 3.0, 1e-12);
    EXPECT_NEAR(r["Eigenvalue 3 (ppm)"].get<double>(), 6.0, 1e-12);
    // The raw components are kept unsymmetrized: xy stays 1 and yx stays -1.
    EXPECT_EQ(r["Tensor xy"], 1.0);
    EXPECT_EQ(r["Tensor yx"], -1.0);
    EXPECT_EQ(r.size(), 15u);
}
