/*
 * Tests how SMILES, InChI, local-path and uploaded-file text become molecule specs, and how those
 * specs are kept in the persisted catalog found through upload_molecules_file. The parsing tests
 * check names per line, canonical identifiers and the Indonesian error lines, each tagged with its
 * 1-based input line. The Catalog fixture gives each test its own data directory through
 * BEXALUNE_DATA_DIR, and its box helpers follow the page's order: parse, ask the change guard,
 * then persist. The catalog tests cover naming of repeats, digest-based deduplication, reading old
 * or broken file shapes, merging with presets, concurrent writes and a one-time adoption of a
 * catalog found beside the program.
 */
#include "structures/inputs.h"

#include "core/files.h"
#include "structures/structures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bx {
namespace {

namespace fs = std::filesystem;
const fs::path FIX = fs::path(BX_FIXTURES_DIR) / "structures";

class Catalog : public ::testing::Test {
protected:
    // The directory is named after the PID and the test, so processes and tests do not share a
    // catalog; it is removed first so leftovers from an earlier run cannot leak in.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bx_inputs_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // This must be set before any catalog call, since the catalog file is found through this
        // variable.
        setenv("BEXALUNE_DATA_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Raw file content, with null as the fallback when it cannot be read.
    Json file() { return read_json_safe(upload_molecules_file(), nullptr); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : load_uploaded_molecules()) out.push_back(e["name"]);
        return out;
    }
    // The page's order: parse, then persist when the box changed.
    std::vector<Json> smiles_box(Json& state, const std::string& text) {
        // Persisting happens only when at least one line parsed and the change guard reports new
        // text for this box; the parsed specs are returned either way.
        auto parsed = parse_smiles_lines(text, DEFAULT_EMBED_SEED, false);
        if (!parsed.specs.empty() && text_input_changed_for_persistence(state, "smiles", text)) {
            persist_input_specs(parsed.specs, "smiles");
        }
        return parsed.specs;
    }
    std::vector<Json> inchi_box(Json& state, const std::string& text) {
        auto parsed = parse_inchi_lines(text, DEFAULT_EMBED_SEED, false);
        if (!parsed.specs.empty() && text_input_changed_for_persistence(state, "inchi", text)) {
            persist_input_specs(parsed.specs, "inchi");
        }
        return parsed.specs;
    }
    fs::path dir_;
};

TEST(SmilesBox, LinesNamesAndErrors) {
    auto r = parse_smiles_lines("# my molecules\n\nXYZ\nCC(=O)C\nEthanol=CCO\nInChI=1S/H2O/h1H2\nWater=InChI=1S/H2O/h1H2\n"
                                "  Bad = C1CC  \n",
                                DEFAULT_EMBED_SEED, false);
    ASSERT_EQ(r.specs.size(), 2u);
    EXPECT_EQ(r.specs[0]["name"], "SMILES-4");
    EXPECT_EQ(r.specs[0]["smiles"], "CC(C)=O");
    EXPECT_EQ(r.specs[0]["source"], "SMILES");
    EXPECT_EQ(r.specs[1]["name"], "Ethanol");
    EXPECT_EQ(r.specs[1]["smiles"], "CCO");
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "Baris SMILES 3: SMILES tidak valid: XYZ",
                            "Baris SMILES 6: terdeteksi InChI. Masukkan pada kotak InChI, bukan kotak SMILES.",
                            "Baris SMILES 7: terdeteksi InChI. Masukkan pada kotak InChI, bukan kotak SMILES.",
                            "Baris SMILES 8: SMILES tidak valid: C1CC",
                        }));
}

TEST(InchiBox, LinesNamesAndErrors) {
    // CRLF endings and spaces around '=' are accepted, so "Water =InChI= 1S/CH4/h1H4" parses as
    // Water with CH4. Unnamed InChI gets InChI-<line>, and a SMILES line or a malformed InChI
    // becomes an error with its line number.
    auto r = parse_inchi_lines("InChI=1S/H2O/h1H2\r\nWater =InChI= 1S/CH4/h1H4\n#c\nCCO\nBad=InChI=1S/junk\n",
                               DEFAULT_EMBED_SEED, false);
    ASSERT_EQ(r.specs.size(), 2u);
    EXPECT_EQ(r.specs[0]["name"], "InChI-1");
    EXPECT_EQ(r.specs[0]["formula"], "H2O");
    EXPECT_EQ(r.specs[0]["source"], "InChI");
    EXPECT_EQ(r.specs[1]["name"], "Water");
    EXPECT_EQ(r.specs[1]["formula"], "CH4");
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "Baris InChI 4: gunakan format Nama=InChI=... atau InChI=...; SMILES masukkan pada kotak SMILES.",
                            "Baris InChI 5: InChI tidak valid",
                        }));
}

TEST(LocalPaths, NamesSourcesAndBareErrors) {
    std::string good = (FIX / "acetic.smi").string();
    // Paths may be quoted and the name is the file stem. Unlike the text boxes, a # line is not a
    // comment here: it is reported as a missing file, while the blank line gives nothing.
    auto r = parse_local_paths("\"" + good + "\"\n\n# not a comment\n/nope/missing.mol\n", DEFAULT_EMBED_SEED, false);
    ASSERT_EQ(r.specs.size(), 1u);
    EXPECT_EQ(r.specs[0]["name"], "acetic");
    EXPECT_EQ(r.specs[0]["source"], "File lokal: " + good);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"File tidak ditemukan: # not a comment",
                                                  "File tidak ditemukan: /nope/missing.mol"}));
}

TEST(UniqueNames, RepeatsNumbered) {
    // Repeats get -2, -3 in order of appearance; empty names become molecule and are numbered
    // apart from A.
    std::vector<Json> specs = {{{"name", "A"}}, {{"name", "A"}}, {{"name", ""}}, {{"name", "A"}}, {{"name", ""}}};
    unique_names(specs);
    std::vector<std::string> got;
    for (auto& s : specs) got.push_back(s["name"]);
    EXPECT_EQ(got, (std::vector<std::string>{"A", "A-2", "molecule", "A-3", "molecule-2"}));
}

TEST(Digest, MatchesTheStoredSerialisationByteForByte) {
    // Digest of {"inchi": ..., "input_name": ..., "smiles": ..., "source_ref": ..., "source_type": ...}
    // as existing catalogs hold it (sorted keys, ", " and ": ", non-ASCII as is).
    Json spec = {{"name", "  Étanol \"x\"\ttab "}, {"smiles", "CCO"}, {"inchi", "InChI=1S/C2H6O/c1-2-3/h3H,2H2,1H3"}};
    // The expected hex fixes the exact bytes hashed, so any change to key order, separators or
    // escaping of the quote, tab and É in the name breaks it.
    EXPECT_EQ(persistent_spec_digest(spec, "SMILES", " SMILES "),
              "4d7966c6c3ae3a8628dbab1c0ab7d840ae8dfef8818b2bfcb51da6588feb84b5");
    // Passing a fourth argument gives a different digest from the spec-only call.
    EXPECT_EQ(persistent_spec_digest(spec, "smiles", "x", std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Unknown and empty source types fall back to the label Input, and so does custom.
TEST(Labels, SourceLabels) {
    EXPECT_EQ(persisted_source_label("SMILES"), "SMILES");
    EXPECT_EQ(persisted_source_label("inchi"), "InChI");
    EXPECT_EQ(persisted_source_label("local_file"), "File lokal");
    EXPECT_EQ(persisted_source_label("upload"), "Upload");
    EXPECT_EQ(persisted_source_label("jsmol"), "JSME 2D");
    EXPECT_EQ(persisted_source_label("custom"), "Input");
    EXPECT_EQ(persisted_source_label(""), "Input");
    EXPECT_EQ(persisted_source_label("other"), "Input");
}

TEST_F(Catalog, EthanolRepeatsSpellingsAndUpdates) {
    Json session;
    smiles_box(session, "Ethanol=CCO");
    smiles_box(session, "Propanol=CCCO");
    // Ethanol is a preset, so its catalog name carries the source label.
    EXPECT_EQ(names(), (std::vector<std::string>{"Propanol", "Ethanol [SMILES]"}));
    // Snapshot used to prove that the next two persists write nothing.
    const std::string before = read_text_file(upload_molecules_file());

    Json later_session;  // a new session persists again; the digest recognises the repeat
    smiles_box(later_session, "Ethanol=CCO");
    // OCC canonicalises to CCO, so this other spelling is also a repeat, even though the change
    // guard lets it through.
    smiles_box(later_session, "Ethanol=OCC");
    EXPECT_EQ(read_text_file(upload_molecules_file()), before);

    // A changed structure under the same name replaces the entry without adding one, moves it to
    // the front and keeps the labelled name in the returned spec.
    auto specs = smiles_box(later_session, "Ethanol=CC");
    EXPECT_EQ(names(), (std::vector<std::string>{"Ethanol [SMILES]", "Propanol"}));
    Json entries = load_uploaded_molecules();
    EXPECT_EQ(entries[0]["smiles"], "CC");
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(specs[0]["name"], "Ethanol [SMILES]");
}

TEST_F(Catalog, WaterNamingStory) {
    Json session;
    // Water is a preset, so each box labels the name with its source. A second InChI Water with
    // another structure (H2O2) replaces the first InChI entry instead of being numbered.
    auto s1 = smiles_box(session, "Water=O");
    EXPECT_EQ(s1[0]["name"], "Water [SMILES]");
    auto s2 = inchi_box(session, "Water=InChI=1S/H2O/h1H2");
    EXPECT_EQ(s2[0]["name"], "Water [InChI]");
    auto s3 = inchi_box(session, "Water=InChI=1S/H2O2/c1-2/h1-2H");
    EXPECT_EQ(s3[0]["name"], "Water [InChI]");
    EXPECT_EQ(names(), (std::vector<std::string>{"Water [InChI]", "Water [SMILES]"}));
    // A third name in the same family gets a number.
    EXPECT_EQ(unique_persisted_name("Water", load_uploaded_molecules(), "inchi"), "Water [InChI 2]");

    // A catalog entry keeps this fixed key order; text input has no uploaded bytes, so sha256 is
    // empty.
    Json entry = load_uploaded_molecules()[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "input_name", "source_type", "source_ref", "source_filename",
                                              "saved_at", "uploaded_at", "sha256", "catalog_digest", "category",
                                              "smiles", "inchi", "inchikey", "formula", "mw", "charge", "spin",
                                              "molblock"}));
    EXPECT_EQ(entry["input_name"], "Water");
    EXPECT_EQ(entry["source_type"], "inchi");
    EXPECT_EQ(entry["source_ref"], "InChI");
    EXPECT_EQ(entry["category"], "Persisted InChI");
    EXPECT_EQ(entry["formula"], "H2O2");
    EXPECT_EQ(entry["sha256"], "");
    EXPECT_EQ(entry["spin"], 0);
}

// Whitespace-only text counts as unchanged but still stores an empty digest under
// _persist_input_digest_<box>. Surrounding whitespace is ignored, and each box has its own digest,
// so the same text is new for the inchi box.
TEST_F(Catalog, ChangeGuard) {
    Json state;
    EXPECT_FALSE(text_input_changed_for_persistence(state, "smiles", "  "));
    EXPECT_EQ(state["_persist_input_digest_smiles"], "");
    EXPECT_TRUE(text_input_changed_for_persistence(state, "smiles", "CCO"));
    EXPECT_FALSE(text_input_changed_for_persistence(state, "smiles", " CCO\n"));
    EXPECT_TRUE(text_input_changed_for_persistence(state, "smiles", "CCC"));
    EXPECT_TRUE(text_input_changed_for_persistence(state, "inchi", "CCC"));
}

TEST_F(Catalog, UploadsOnceReplacedWhenChangedAndErrors) {
    const std::string sdf = read_text_file(FIX / "two_records.sdf");
    // A two-record SDF gives one spec named after the file stem, and uploading the same bytes
    // again leaves the catalog unchanged.
    auto r1 = parse_uploads({{"mine.sdf", sdf}}, DEFAULT_EMBED_SEED, false);
    ASSERT_EQ(r1.specs.size(), 1u);
    EXPECT_TRUE(r1.catalog_changed);
    EXPECT_EQ(r1.specs[0]["name"], "mine");
    EXPECT_EQ(r1.specs[0]["source"], "Upload: mine.sdf");
    auto r2 = parse_uploads({{"mine.sdf", sdf}}, DEFAULT_EMBED_SEED, false);
    EXPECT_FALSE(r2.catalog_changed);
    EXPECT_EQ(load_uploaded_molecules().size(), 1u);

    const std::string acetone = read_text_file(FIX / "acetone.pdb");
    // New content under mine.sdf replaces its entry, an empty file and an unsupported extension
    // are reported and skipped, and acetone, persisted last, becomes the first of two entries.
    auto r3 = parse_uploads({{"mine.sdf", read_text_file(FIX / "ethanol_2d.mol")}, {"empty.xyz", " \n"},
                             {"notes.qqq", "words"}, {"acetone.pdb", acetone}},
                            DEFAULT_EMBED_SEED, false);
    EXPECT_TRUE(r3.catalog_changed);
    EXPECT_EQ(r3.errors, (std::vector<std::string>{
                             "empty.xyz: Berkas kosong. Unggah struktur molekul yang berisi atom atau SMILES/InChI.",
                             "notes.qqq: Format .qqq belum didukung langsung oleh RDKit. Pasang Open Babel agar format "
                             "tambahan dapat dikonversi otomatis.",
                         }));
    Json entries = load_uploaded_molecules();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["name"], "acetone");
    EXPECT_EQ(entries[1]["name"], "mine");
    EXPECT_EQ(entries[1]["source_filename"], "mine.sdf");
    EXPECT_EQ(entries[1]["sha256"], sha256_hex(read_text_file(FIX / "ethanol_2d.mol")));
    EXPECT_EQ(entries[0]["category"], "Persisted Upload");
}

TEST_F(Catalog, ShapesOnReadingAndBrokenFiles) {
    const auto path = upload_molecules_file();
    struct Case {
        const char* text;
        size_t entries;
    };
    // Accepted shapes are an object holding a molecules list, or a bare list; nameless entries and
    // non-objects are dropped. Anything else, including invalid JSON, bytes that are not UTF-8 and
    // an empty file, reads as an empty catalog.
    const Case cases[] = {
        {R"({"molecules": [{"name": "Old", "smiles": "C", "sha256": "abc"}, {"name": ""}, 5]})", 1},
        {R"([{"name": "A"}, {"smiles": "C"}, {"name": "B"}])", 2},
        {R"({"other": []})", 0},
        {"not json at all", 0},
        {"\xff\xfe\x00", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text_atomic(path, c.text);
        EXPECT_EQ(load_uploaded_molecules().size(), c.entries);
    }
    write_text_atomic(path, cases[0].text);
    // Persisted molecules come before presets in the map and are marked; an entry with no source
    // information is typed custom. 51 keys means the presets add 50 next to Old.
    Json catalog = build_molecule_catalog();
    ASSERT_TRUE(catalog.contains("Old"));
    EXPECT_EQ(catalog.begin().key(), "Old");
    EXPECT_EQ(catalog["Old"]["source_type"], "custom");
    EXPECT_EQ(catalog["Old"]["category"], "Persisted molecule");
    EXPECT_EQ(catalog["Old"]["persisted_molecule"], true);
    EXPECT_EQ(catalog.size(), 51u);
    // The first write turns the old shape into a plain list.
    persist_molecule_spec({{"name", "New"}, {"smiles", "CC"}}, "smiles", "SMILES");
    Json now = file();
    ASSERT_TRUE(now.is_array());
    EXPECT_EQ(now.size(), 2u);
    // New is put first, Old survives the rewrite, and the nameless entry and the number are gone.
    EXPECT_EQ(now[0]["name"], "New");
    EXPECT_EQ(now[1]["name"], "Old");
}

// An entry named like a preset keeps its persisted position but takes the preset's data (Water
// stays second with SMILES O and no persisted flag). An entry with a source filename is typed
// upload, and its saved_at is shown as uploaded_at.
TEST_F(Catalog, PresetWinsAndKeepsPersistedPosition) {
    write_text_atomic(upload_molecules_file(),
                      R"([{"name": "Mine", "smiles": "CC", "source_filename": "a.sdf", "saved_at": "2026-01-01 00:00:00"},
                          {"name": "Water", "smiles": "[OH-]"}])");
    Json catalog = build_molecule_catalog();
    EXPECT_EQ(catalog.size(), 51u);
    auto it = catalog.begin();
    EXPECT_EQ(it.key(), "Mine");
    EXPECT_EQ((++it).key(), "Water");
    EXPECT_EQ(catalog["Water"]["smiles"], "O");
    EXPECT_FALSE(catalog["Water"].contains("persisted_molecule"));
    EXPECT_EQ(catalog["Mine"]["source_type"], "upload");
    EXPECT_EQ(catalog["Mine"]["uploaded_at"], "2026-01-01 00:00:00");
}

// Forty persists from four threads must all land, so each read-modify-write of the file has to be
// serialised against the others.
TEST_F(Catalog, ConcurrentPersistingLosesNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                std::string name = "M" + std::to_string(t) + "_" + std::to_string(i);
                persist_molecule_spec({{"name", name}, {"smiles", "C"}}, "smiles", "SMILES");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_uploaded_molecules().size(), 40u);
}

// Adoption copies the catalog from beside the program only once; after the source file changes, a
// second call keeps Carried.
TEST_F(Catalog, AdoptsCatalogBesideProgramOnce) {
    fs::path program = dir_ / "program";
    fs::create_directories(program);
    write_text_atomic(program / "upload_molekul.json", R"([{"name": "Carried"}])");
    adopt_catalog_beside_program(program);
    EXPECT_EQ(names(), (std::vector<std::string>{"Carried"}));
    write_text_atomic(program / "upload_molekul.json", R"([{"name": "Other"}])");
    adopt_catalog_beside_program(program);
    EXPECT_EQ(names(), (std::vector<std::string>{"Carried"}));
}

}  // namespace
}  // namespace bx
