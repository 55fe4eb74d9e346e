/*
 * Tests the record writers: summary_text against golden text fixtures, write_summary_log with an
 * empty config, the set of files save_result_files writes with their CSV and JSON contents, and
 * the errors for a record without energy or a missing folder. sample_result builds one complete
 * result with a NaN molecular weight, nested energy units and table-shaped arrays that these
 * checks read back.
 */
#include "core/catalogs.h"
#include "core/errors.h"
#include "core/records.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

using namespace bx;
using bx::testing::TempDir;

namespace {

// BX_FIXTURES_DIR must be defined when building; the golden inputs live in its core subfolder.
const fs::path FIXTURES = fs::path(BX_FIXTURES_DIR) / "core";

// Multiline mode lets ^ match at each line start, so every line beginning "Time: " becomes a fixed
// placeholder and golden files compare despite the clock.
std::string without_time(std::string text) {
    return std::regex_replace(text, std::regex(R"(^Time: [^\n]*)", std::regex::multiline), "Time: TIME");
}

Json sample_result() {
    Json r = Json::object();
    r["name"] = "Acetic acid";
    r["project_name"] = "My Project";
    r["formula"] = "C2H4O2";
    r["mw"] = std::numeric_limits<double>::quiet_NaN();
    r["energy"] = energy_units(-228.9);
    r["xyz"] = "8\nAcetic acid\n";
    r["mol"] = "mol text";
    r["sdf"] = "sdf text";
    r["pdb"] = "pdb text";
    // Each row's keys become the CSV header in order; the integer 0 and 2 here come out as 0.0 and
    // 2.0 in the coordinates file.
    r["coords"] = Json::array({{{"Atom", 1}, {"Unsur", "C"}, {"X (\u00c5)", 0.0}, {"Y (\u00c5)", 1.25}, {"Z (\u00c5)", -0.5}},
                               {{"Atom", 2}, {"Unsur", "O"}, {"X (\u00c5)", 1.0}, {"Y (\u00c5)", 0}, {"Z (\u00c5)", 2}}});
    r["orbitals"] = Json::array();
    r["charges"] = Json::array({{{"Atom", 1}, {"Unsur", "C"}, {"Muatan Mulliken (e)", 0.12}}});
    r["frequencies"] = Json::array();
    // The comma in the label forces quoting, true prints as True and null as an empty field.
    r["addon_results"] = Json::array({{{"label", "a,b"}, {"ok", true}, {"note", nullptr}}});
    return r;
}

}  // namespace

TEST(Records, SummaryMatchesGoldenTexts) {
    for (const char* name : {"summary_normal", "summary_mopac"}) {
        // Each fixture object carries config, results, errors and stopped, which are passed
        // straight to summary_text.
        Json in = read_json_safe(FIXTURES / (std::string(name) + ".json"));
        ASSERT_TRUE(in.is_object()) << name;
        std::string text = summary_text(in["config"], in["results"], in["errors"], in["stopped"].get<bool>());
        EXPECT_EQ(without_time(text), read_text_file(FIXTURES / (std::string(name) + ".txt"))) << name;
    }
}

// A result lacking an "energy" entry makes summary_text throw instead of writing a partial
// summary.
TEST(Records, SummaryWithoutEnergyRecordIsFatal) {
    Json results = Json::array({{{"name", "Water"}}});
    EXPECT_THROW(summary_text(Json::object(), results, Json::array(), false), Error);
}

TEST(Records, WriteSummaryLogWritesFile) {
    TempDir t;
    // With an empty config the summary falls back to project ZV_Project, no program, no basis, one
    // CPU thread and GPU off.
    write_summary_log(t.path, Json::object(), Json::array(), Json::array(), false);
    std::string text = read_text_file(t.path / "summary.log");
    EXPECT_TRUE(text.starts_with("ZV COMPUTATION SUMMARY\n"));
    EXPECT_NE(text.find("Project: ZV_Project\nProgram ZV: None\n"), std::string::npos);
    EXPECT_NE(text.find("Basis: Tidak digunakan\n"), std::string::npos);
    EXPECT_NE(text.find("CPU threads: 1\nGPU enabled: False\nGPU Threads: 0\n"), std::string::npos);
}

TEST(Records, SaveResultFilesWritesEveryName) {
    TempDir t;
    save_result_files(sample_result(), t.path);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path)) names.insert(e.path().filename().string());
    std::set<std::string> expected;
    // Seventeen names carry the molecule slug alone.
    for (const char* s : {"_final.xyz", "_final.mol", "_final.sdf", "_final.pdb", "_coordinates.csv", "_orbitals.csv",
                          "_mulliken.csv", "_frequencies.csv", "_all_bond_lengths.csv", "_all_bond_angles.csv",
                          "_all_dihedral_angles.csv", "_optimization_geometry_energies.csv",
                          "_optimization_energy_history.csv", "_qsar_qspr_descriptors.csv", "_addon_results.csv",
                          "_thermochemistry.csv", "_result.json"})
        expected.insert(std::string("Acetic_acid") + s);
    // Ten of them are also written with the project slug and a double underscore in front;
    // comparing whole sets means no extra file is allowed.
    for (const char* s : {"_final.xyz", "_final.mol", "_final.sdf", "_final.pdb", "_coordinates.csv",
                          "_frequencies.csv", "_optimization_geometry_energies.csv",
                          "_optimization_energy_history.csv", "_qsar_qspr_descriptors.csv", "_result.json"})
        expected.insert(std::string("My_Project__Acetic_acid") + s);
    EXPECT_EQ(names, expected);

    EXPECT_EQ(read_text_file(t.path / "Acetic_acid_final.xyz"), "8\nAcetic acid\n");
    // An empty array and an absent key both produce a file holding just a newline.
    EXPECT_EQ(read_text_file(t.path / "Acetic_acid_frequencies.csv"), "\n");  // no rows
    EXPECT_EQ(read_text_file(t.path / "Acetic_acid_all_bond_lengths.csv"), "\n");  // key absent
    EXPECT_EQ(read_text_file(t.path / "Acetic_acid_coordinates.csv"),
              "Atom,Unsur,X (\u00c5),Y (\u00c5),Z (\u00c5)\n1,C,0.0,1.25,-0.5\n2,O,1.0,0.0,2.0\n");
    EXPECT_EQ(read_text_file(t.path / "Acetic_acid_addon_results.csv"), "label,ok,note\n\"a,b\",True,\n");
    // The prefixed copy must be identical to the plain one.
    EXPECT_EQ(read_text_file(t.path / "My_Project__Acetic_acid_coordinates.csv"),
              read_text_file(t.path / "Acetic_acid_coordinates.csv"));

    std::string compact = read_text_file(t.path / "Acetic_acid_result.json");
    // The result JSON keeps NaN as a bare literal, drops the bulky geometry and table keys, keeps
    // frequencies and starts with "name".
    EXPECT_NE(compact.find("\"mw\": NaN"), std::string::npos);
    Json back = read_json_safe(t.path / "Acetic_acid_result.json");
    for (const char* dropped : {"xyz", "mol", "sdf", "pdb", "coords", "orbitals", "charges"})
        EXPECT_FALSE(back.contains(dropped)) << dropped;
    EXPECT_TRUE(back.contains("frequencies"));
    EXPECT_EQ(back.begin().key(), "name");
}

TEST(Records, SaveResultFilesFailureIsAnError) {
    TempDir t;
    // A missing destination folder is raised as Error rather than skipped.
    EXPECT_THROW(save_result_files(sample_result(), t.path / "no_such_folder"), Error);
}
