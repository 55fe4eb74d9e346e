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

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}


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

}  // namespace
}  // namespace bx
