// The outside-program add-ons against fake ORCA and Gaussian programs on PATH.
#include "engines/pyscf/pyscf.h"

#include "core/errors.h"
#include "core/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace bx;

namespace {

// Root of the fixture tree; use_path puts one of its program folders in front of PATH, and the
// parser tests read canned output files from it.
const fs::path FIX = fs::path(BX_FIXTURES_DIR) / "engines";

// Symbols and coordinate triples in matching order; every add-on call in this file uses this
// molecule.
const AddonAtoms WATER{{"O", "H", "H"}, {{{0.0, 0.0, 0.1173}}, {{0.0, 0.7572, -0.4692}}, {{0.0, -0.7572, -0.4692}}}};

// Expected addon_atom_lines(WATER) text: the symbol padded to four columns, then each coordinate
// with ten decimals right-aligned in a fourteen-wide field, so a minus sign takes one of the two
// spaces. The input-file tests below reuse it.
const char* WATER_LINES =
    "O   0.0000000000  0.0000000000  0.1173000000\n"
    "H   0.0000000000  0.7572000000 -0.4692000000\n"
    "H   0.0000000000 -0.7572000000 -0.4692000000\n";

class AddonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name makes the folder unique, so parallel test binaries and
        // different tests never share files; removing it first clears a crashed earlier run.
        dir = fs::temp_directory_path() / ("bx_addon_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // PATH and NBOEXE are saved for TearDown; had_nbo keeps "unset" apart from "set to empty",
        // which old_nbo alone cannot.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        const char* nbo = std::getenv("NBOEXE");
        old_nbo = nbo ? nbo : "";
        had_nbo = nbo != nullptr;
        // With NBOEXE cleared and PATH cut down to system folders, no external program is found
        // unless a test calls use_path.
        unsetenv("NBOEXE");
        use_path("");
    }
    void TearDown() override {
        // Restoring the environment matters because later tests in the same process read PATH and
        // NBOEXE.
        setenv("PATH", old_path.c_str(), 1);
        if (had_nbo) setenv("NBOEXE", old_nbo.c_str(), 1);
        else unsetenv("NBOEXE");
        fs::remove_all(dir);
    }
    // Only the fake program folder and the basic system tools.
    void use_path(const std::string& bin) {
        // The system folders stay so the fixture programs can still reach their interpreter and
        // basic tools, while any real installation elsewhere on the machine is hidden.
        std::string p = "/usr/bin:/bin";
        if (!bin.empty()) p = (FIX / bin).string() + ":" + p;
        setenv("PATH", p.c_str(), 1);
    }
    fs::path dir;
    std::string old_path, old_nbo;
    bool had_nbo = false;
    // Stop flag handed to each add-on; it stays false unless a test sets it.
    std::atomic<bool> stop{false};
    // Charge 0 and multiplicity 1 from this spec become the "* xyz 0 1" line in ORCA inputs.
    Json spec = {{"name", "Water"}, {"charge", 0}, {"multiplicity", 1}};
};

}  // namespace

TEST(AddonText, AtomLinesLayout) {
    EXPECT_EQ(addon_atom_lines(WATER), WATER_LINES);
    // A two-letter symbol leaves two padding spaces, and 1.23456789 and -0.123456789 are padded
    // out to ten decimals.
    EXPECT_EQ(addon_atom_lines({{"Cl"}, {{{0.0, 1.23456789, -0.123456789}}}}),
              "Cl  0.0000000000  1.2345678900 -0.1234567890\n");
}

TEST(AddonParse, RamanRowsOnlyFromFourNumberLines) {
    // Only lines with four numbers become rows; the fixture gives three, and the exact dump fixes
    // both key order and number formatting.
    Json rows = parse_raman_rows(read_text_file(FIX / "orca_raman.out"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dump(), R"j({"Mode":6,"Frequency (cm-1)":1639.47,"Raman Activity":6.712345,"Depolarization":0.734512})j");
    EXPECT_EQ(rows[2]["Mode"], 8);
}

TEST(AddonParse, G3mp2LastMatchWinsAndFortranExponent) {
    // When a value appears more than once in the output, the last match is kept; delta_hf is only
    // present when the text states it.
    Json v = parse_g3mp2_values(read_text_file(FIX / "gaussian_g3mp2.out"));
    EXPECT_DOUBLE_EQ(v["g3mp2_energy_h"].get<double>(), -76.331);
    EXPECT_DOUBLE_EQ(v["g3mp2_enthalpy_h"].get<double>(), -76.328578);
    EXPECT_FALSE(v.contains("delta_hf"));
    // Only the "Delta Hf=" line counts here, and its Fortran "d0" exponent is read like "e0",
    // giving -3.25.
    v = parse_g3mp2_values("heat of formation = 12.5\nDelta Hf= -3.25d0\n");
    EXPECT_DOUBLE_EQ(v["delta_hf"].get<double>(), -3.25);
}

TEST_F(AddonTest, RamanWithoutOrcaWritesInputOnly) {
    // The method SCAN comes out as B3LYP in the input, and %maxcore is half of max_memory_mb (200
    // gives 100) whatever the thread count.
    Json config = {{"method", "SCAN"}, {"basis", "def2-SVP"}, {"threads", 3}, {"max_memory_mb", 200}};
    auto out = run_orca_raman_addon(WATER, config, spec, dir, stop, dir / "progress.log");
    EXPECT_EQ(read_text_file(dir / "addon_raman_orca.inp"),
              std::string("! B3LYP def2-SVP Freq TightSCF\n%pal nprocs 3 end\n%maxcore 100\n%elprop Polar 1 end\n"
                          "* xyz 0 1\n") + WATER_LINES + "*\n");
    // With no program run, meta has input_file but no output_file, rows stay empty and no .out
    // file is created.
    EXPECT_EQ(out.meta.dump(), Json({{"name", "Raman"},
                                     {"status", "input_generated"},
                                     {"message", "ORCA tidak ditemukan; input Raman sudah dibuat."},
                                     {"input_file", (dir / "addon_raman_orca.inp").string()}})
                                   .dump());
    EXPECT_TRUE(out.rows.empty());
    EXPECT_FALSE(fs::exists(dir / "addon_raman_orca.out"));
}

TEST_F(AddonTest, RamanWithOrcaParsesRows) {
    use_path("orca_bin");
    // PBE0 passes through unchanged, and 4000 MB gives %maxcore 2000 for two threads, so maxcore
    // does not depend on threads.
    Json config = {{"method", "PBE0"}, {"basis", "def2-TZVP"}, {"threads", 2}, {"max_memory_mb", 4000}};
    auto out = run_orca_raman_addon(WATER, config, spec, dir, stop, dir / "progress.log");
    // The first 63 characters are exactly the three header lines: 31 + 18 + 14.
    EXPECT_EQ(read_text_file(dir / "addon_raman_orca.inp").substr(0, 63),
              "! PBE0 def2-TZVP Freq TightSCF\n%pal nprocs 2 end\n%maxcore 2000\n");
    EXPECT_EQ(out.meta["status"], "completed");
    EXPECT_EQ(out.meta["message"], "ORCA Raman selesai; 3 baris diparsing.");
    EXPECT_EQ(out.meta["output_file"], (dir / "addon_raman_orca.out").string());
    EXPECT_EQ(out.rows.size(), 3u);
    // The fixture program echoes its input file name, which shows the add-on ran it on the file it
    // wrote and saved what it printed as addon_raman_orca.out.
    EXPECT_NE(read_text_file(dir / "addon_raman_orca.out").find("input: addon_raman_orca.inp"), std::string::npos);
}

TEST_F(AddonTest, RamanFailingOrcaReportsExitCode) {
    use_path("orca_fail_bin");
    // StopRequested is caught first so that a stop is told apart from a plain Error; the fixture
    // program exits with code 3.
    try {
        run_orca_raman_addon(WATER, Json::object(), spec, dir, stop, dir / "progress.log");
        FAIL() << "no error";
    } catch (const StopRequested&) {
        FAIL() << "not a stop";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Program eksternal gagal dengan exit code 3. Lihat progress.log.");
    }
}

TEST_F(AddonTest, StopDuringOrcaEndsItAndRaisesStop) {
    use_path("slow_bin");
    // The slow program keeps running until killed; the stop flag is set from another thread after
    // 300 ms, and the add-on must end it and throw StopRequested.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    try {
        run_orca_raman_addon(WATER, Json::object(), spec, dir, stop, dir / "progress.log");
        FAIL() << "no stop";
    } catch (const StopRequested& e) {
        EXPECT_STREQ(e.what(), "Proses eksternal dihentikan oleh pengguna.");
    }
    setter.join();
}

TEST_F(AddonTest, G3mp2InputAndMissingGaussian) {
    // The second argument supplies charge -1 and multiplicity 2 for the "-1 2" line; the .gjf is
    // checkpoint line, route, blank, title, blank, charge and multiplicity, atoms, then a closing
    // blank line.
    Json meta = run_g3mp2_addon(WATER, {{"charge", -1}, {"multiplicity", 2}}, dir, stop, dir / "progress.log");
    EXPECT_EQ(read_text_file(dir / "addon_g3mp2.gjf"),
              std::string("%chk=addon_g3mp2.chk\n#p G3MP2\n\nG3MP2 add-on generated by BEXALUNE V2.5.1\n\n-1 2\n") +
                  WATER_LINES + "\n");
    EXPECT_EQ(meta["status"], "input_generated");
    EXPECT_EQ(meta["message"],
              "Gaussian G3MP2 executable tidak ditemukan; input .gjf sudah dibuat. ΔHf tidak direkayasa.");
}

TEST_F(AddonTest, G3mp2WithGaussianParsesAndFollowsExitCode) {
    use_path("gaussian_bin");
    // A leftover output with "old run" checks that a new run replaces the file instead of
    // appending to it.
    write_text_atomic(dir / "addon_g3mp2.out", "old run\n");
    Json meta = run_g3mp2_addon(WATER, spec, dir, stop, dir / "progress.log");
    EXPECT_EQ(meta["status"], "completed");
    EXPECT_EQ(meta["message"], "G3MP2 selesai. Nilai ΔHf hanya diisi bila output Gaussian menyatakannya eksplisit.");
    EXPECT_DOUBLE_EQ(meta["g3mp2_energy_h"].get<double>(), -76.331);
    EXPECT_EQ(read_text_file(dir / "addon_g3mp2.out").find("old run"), std::string::npos);

    // A nonzero exit from this program gives status "failed" rather than an exception, and values
    // found in its output are still returned.
    setenv("FAKE_G16_EXIT", "1", 1);
    meta = run_g3mp2_addon(WATER, spec, dir, stop, dir / "progress.log");
    unsetenv("FAKE_G16_EXIT");
    EXPECT_EQ(meta["status"], "failed");
    EXPECT_DOUBLE_EQ(meta["g3mp2_enthalpy_h"].get<double>(), -76.328578);
}

TEST_F(AddonTest, StopDuringGaussian) {
    use_path("slow_bin");
    // The flag is already set before the call, so the add-on must throw StopRequested with its own
    // message.
    stop = true;
    try {
        run_g3mp2_addon(WATER, spec, dir, stop, dir / "progress.log");
        FAIL() << "no stop";
    } catch (const StopRequested& e) {
        EXPECT_STREQ(e.what(), "G3MP2 dihentikan pengguna.");
    }
}

TEST_F(AddonTest, NboNamesWhatIsMissing) {
    // An empty file is enough, since NBOEXE only has to name an existing path.
    fs::path nbo = dir / "nbo7.exe";
    write_text_atomic(nbo, "");
    struct Case {
        const char* bin;
        bool nboexe;
        const char* missing;
    };
    // The three cases are neither program found, only ORCA found, and only NBOEXE set; the message
    // lists what is missing, joined with ", ".
    for (const Case& c : {Case{"", false, "ORCA, NBOEXE/NBO6-7"}, Case{"orca_bin", false, "NBOEXE/NBO6-7"},
                          Case{"", true, "ORCA"}}) {
        use_path(c.bin);
        if (c.nboexe) setenv("NBOEXE", nbo.c_str(), 1);
        else unsetenv("NBOEXE");
        Json meta = run_nbo_addon(WATER, spec, {{"method", "HF"}}, dir, stop, dir / "progress.log");
        EXPECT_EQ(meta["status"], "input_generated") << c.missing;
        EXPECT_EQ(meta["message"], std::string("Input NBO dibuat; belum dijalankan karena ") + c.missing +
                                       " tidak tersedia.");
        // The config names only the method, so the basis is def2-TZPP in every case and also
        // appears in the input file name.
        EXPECT_EQ(meta["basis"], "def2-TZPP");
    }
    // Each round rewrites the same input: one process and %maxcore 4000 come from the empty
    // config.
    EXPECT_EQ(read_text_file(dir / "addon_nbo_def2-TZPP.inp"),
              std::string("! HF def2-TZPP SP TightSCF NBO\n%pal nprocs 1 end\n%maxcore 4000\n* xyz 0 1\n") +
                  WATER_LINES + "*\n");

    // With both ORCA and NBOEXE available, the add-on runs and leaves its output file.
    use_path("orca_bin");
    setenv("NBOEXE", nbo.c_str(), 1);
    Json meta = run_nbo_addon(WATER, spec, {{"method", "HF"}}, dir, stop, dir / "progress.log");
    EXPECT_EQ(meta["status"], "completed");
    EXPECT_EQ(meta["message"], "ORCA/NBO selesai; lihat output lengkap untuk NPA/NBO/BD* dan donor-acceptor.");
    EXPECT_TRUE(fs::exists(dir / "addon_nbo_def2-TZPP.out"));
}
