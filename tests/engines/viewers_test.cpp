/*
 * Checks the HTML viewers and the lookup of frontier-orbital cube files. The structure and orbital
 * viewers turn MOL text and cube text into HTML, or give nothing when the input cannot be used.
 * The cube lookup tests run in a temporary folder where touch writes placeholder cube files. They
 * check that a recorded path wins when it exists, that the result folder is searched after that,
 * and the order in which filename patterns are tried.
 */
#include "engines/viewers/viewers.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace bx;

namespace {
// A temporary folder whose touch creates the parent folders of a relative path, writes a
// placeholder file there and returns the full path.
struct TempDir : bx::testing::TempDir {
    fs::path touch(const std::string& rel) {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << "cube\n";
        return path / rel;
    }
};
// A one-atom MOL block that the viewers accept as a structure.
const std::string WATER_MOL =
    "water\n     RDKit          3D\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    0.0000 O   0  0\nM  END\n";
}  // namespace

TEST(Viewers, StructureHtmlUsesLocalScriptAndCannotBreakOut) {
    // The appended text tries to close the script element; the output must never contain it
    // verbatim.
    auto html = mol_3d_html(WATER_MOL + "</script><script>alert(1)</script>");
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<script src=\"/_bx/static/3Dmol-min.js\">"), std::string::npos);
    EXPECT_EQ(html->find("http"), std::string::npos);  // nothing from the network
    EXPECT_EQ(html->find("</script><script>alert"), std::string::npos);
    EXPECT_NE(html->find("sphere: {scale: 0.28}"), std::string::npos);
    // Text that is not a MOL block gives no HTML.
    EXPECT_FALSE(mol_3d_html("not a structure"));
}

TEST(Viewers, OrbitalHtmlHasTwoPhases) {
    // The isovalue is passed negative, yet both signs are drawn, each with its own colour, so the
    // sign of the argument does not choose a phase.
    auto html = orbital_cube_3d_html(WATER_MOL, "cube text", "HOMO", -0.005);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("isoval: 0.005, color: '#2563eb', opacity: 0.78"), std::string::npos);
    EXPECT_NE(html->find("isoval: -0.005, color: '#ef4444', opacity: 0.78"), std::string::npos);
    EXPECT_NE(html->find("'mol');"), std::string::npos);
    // With no MOL block, the model is loaded from the cube text itself.
    auto from_cube = orbital_cube_3d_html("", "cube text", "LUMO");
    ASSERT_TRUE(from_cube);
    EXPECT_NE(from_cube->find("viewer.addModel(cube, 'cube');"), std::string::npos);
    // Empty cube text gives no HTML, even with a structure present.
    EXPECT_FALSE(orbital_cube_3d_html(WATER_MOL, "", "HOMO"));
}

TEST(Viewers, CubePathResolution) {
    TempDir t;
    // Recorded path wins when it exists.
    fs::path homo = t.touch("run/01_Water/Water_homo.cube");
    Json recorded = {{"cube_files", {{"HOMO", homo.string()}, {"LUMO", (t.path / "gone_lumo.cube").string()}}}};
    // Name lookup ignores case: "homo" finds the "HOMO" entry.
    EXPECT_EQ(resolve_frontier_cube_path(recorded, "homo"), homo);
    // The LUMO's recorded path is gone and its folder holds nothing: none.
    EXPECT_FALSE(resolve_frontier_cube_path(recorded, "LUMO"));
    // An orbital with no recorded entry and no folder to search resolves to nothing.
    EXPECT_FALSE(resolve_frontier_cube_path(recorded, "HOMO-1"));

    // A moved run folder: recorded paths fail, the folder search finds the cubes.
    fs::path moved = t.touch("moved/01_Water/Water_lumo.cube");
    t.touch("moved/01_Water/Water_mep.cube");
    Json from_disk = {{"cube_files", {{"LUMO", "/nowhere/Water_lumo.cube"}}},
                      {"_result_folder", (t.path / "moved/01_Water").string()}};
    EXPECT_EQ(resolve_frontier_cube_path(from_disk, "LUMO"), moved);
    EXPECT_FALSE(resolve_frontier_cube_path(from_disk, "HOMO"));

    // Pattern order: "*_homo.cube" before "*homo*.cube" before "*HOMO*.cube".
    t.touch("p/a_HOMO.cube");
    t.touch("p/b_homo_alpha.cube");
    // a_HOMO.cube matches only the last pattern and b_homo_alpha.cube matches the second, so b
    // wins. Once z_homo.cube exists it matches the first pattern and wins instead.
    EXPECT_EQ(resolve_frontier_cube_path(Json::object(), "HOMO", t.path / "p"), t.path / "p/b_homo_alpha.cube");
    t.touch("p/z_homo.cube");
    EXPECT_EQ(resolve_frontier_cube_path(Json::object(), "HOMO", t.path / "p"), t.path / "p/z_homo.cube");
    // Subfolders are not searched.
    t.touch("q/sub/x_homo.cube");
    EXPECT_FALSE(resolve_frontier_cube_path(Json::object(), "HOMO", t.path / "q"));
}

TEST(Viewers, FrontierRows) {
    TempDir t;
    t.touch("m/Water_homo.cube");
    // The result folder holds a HOMO cube but none for the LUMO.
    Json r = {{"homo_index", 4}, {"lumo_index", 5}, {"homo_ev", -7.5}, {"lumo_ev", 1.25}, {"_result_folder", (t.path / "m").string()}};
    auto rows = frontier_rows(r);
    ASSERT_EQ(rows.size(), 2u);
    // A compact dump: keys in insertion order, with ", " and ": " as separators.
    EXPECT_EQ(dump_json(rows[0].row, -1),
              "{\"Orbital\": \"HOMO\", \"Indeks MO\": 4, \"Energi (eV)\": -7.5, \"Visualisasi 3D\": \"Tersedia \u2014 klik baris\"}");
    EXPECT_EQ(rows[1].row["Visualisasi 3D"], "Cube tidak tersedia");
    // No cube path is attached when the cube is missing.
    EXPECT_FALSE(rows[1].cube);
}
