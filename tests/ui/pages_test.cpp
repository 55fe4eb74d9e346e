/*
 * Tests the computation page's build_config and the page shell's copy_button_id. build_config
 * turns a map of "zv_"-prefixed widget values plus a GPU description into the job configuration.
 * The tests check its fixed key order and defaults, how the chosen program decides method and
 * basis, which settings are ignored unless their add-on or program is active, and that GPU use
 * depends on detection. copy_button_id must be stable for the same text and kind, differ when
 * either changes, and contain no '/'.
 */
#include "core/catalogs.h"
#include "ui/pages/computation.h"
#include "ui/pages/shell.h"

#include <gtest/gtest.h>

using namespace bx;

namespace {
// GPU descriptions passed as the second argument. Only A_GPU reports a detected device with
// gpu4pyscf.
const Json NO_GPU = {{"detected", false}, {"name", ""}, {"count", 0}, {"gpu4pyscf", false}};
const Json A_GPU = {{"detected", true}, {"name", "NVIDIA T4"}, {"count", 1}, {"gpu4pyscf", true}};
}  // namespace

TEST(ComputationConfig, DefaultsAndKeyOrder) {
    Json c = pages::build_config(Json::object(), NO_GPU);
    std::vector<std::string> keys;
    // Iteration order is compared, not only the set of keys, so adding or moving a key in
    // build_config breaks this test.
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "project_name", "program_zv", "method", "basis", "job", "optimizer", "addon",
                        "temperature_k", "pressure_pa", "uvvis_nroots", "cube_grid", "scf_conv_tol", "grid_level",
                        "max_opt_steps", "max_scf_cycle", "threads", "gpu_threads", "use_gpu", "gpu_name",
                        "max_memory_mb", "density_fitting", "random_seed", "preopt", "dftb_sk_dir", "dftb_scc",
                        "dftb_max_scc", "psi4_workflow", "psi4_solvent"}));
    EXPECT_EQ(c["project_name"], "ZV_Project");
    EXPECT_EQ(c["method"], "B3LYP");
    EXPECT_EQ(c["basis"], "def2-SVP");
    EXPECT_EQ(c["job"], "Geometry Optimization");
    EXPECT_EQ(c["optimizer"], OPTIMIZERS[0]);
    EXPECT_EQ(c["scf_conv_tol"].get<double>(), 1e-9);
    EXPECT_EQ(c["random_seed"], 20260820);
    EXPECT_EQ(c["gpu_threads"], 0);
    EXPECT_EQ(c["use_gpu"], false);
}

// Each program reads its method from its own widget. For HF, "Auto (RHF/UHF)" gives plain "HF",
// while an explicit reference replaces it (UHF, ROHF). Programs without a basis set get a fixed
// basis text.
TEST(ComputationConfig, RulesByProgram) {
    struct Case {
        const char* what;
        Json widgets;
        const char* method;
        const char* basis;
    };
    const Case cases[] = {
        {"HF auto", {{"zv_pyscf_method", "HF"}, {"zv_hf_reference", "Auto (RHF/UHF)"}}, "HF", "def2-SVP"},
        {"HF unrestricted", {{"zv_pyscf_method", "HF"}, {"zv_hf_reference", "UHF"}}, "UHF", "def2-SVP"},
        {"MOPAC", {{"zv_program_zv", "MOPAC CLI"}, {"zv_mopac_method", "PM6"}}, "PM6", "Tidak digunakan"},
        {"xTB", {{"zv_program_zv", "xTB CLI"}, {"zv_xtb_method", "GFN1-xTB"}}, "GFN1-xTB", "Tidak digunakan"},
        {"DFTB+", {{"zv_program_zv", "DFTB+ CLI"}, {"zv_dftb_method", "DFTB3"}}, "DFTB3", "Slater-Koster"},
        {"Psi4", {{"zv_program_zv", "Psi4 CLI"}, {"zv_psi4_method", "MP2"}, {"zv_psi4_basis", "cc-pVDZ"}}, "MP2",
         "cc-pVDZ"},
        {"ORCA HF", {{"zv_program_zv", "ORCA CLI"}, {"zv_orca_method", "HF"}, {"zv_orca_hf_reference", "ROHF"}},
         "ROHF", "def2-SVP"},
    };
    for (const auto& c : cases) {
        Json cfg = pages::build_config(c.widgets, NO_GPU);
        EXPECT_EQ(cfg["method"], c.method) << c.what;
        EXPECT_EQ(cfg["basis"], c.basis) << c.what;
    }
    Json dftb = pages::build_config({{"zv_program_zv", "DFTB+ CLI"}, {"zv_dftb_sk_dir", "/sk"}, {"zv_dftb_scc", false},
                                     {"zv_dftb_max_scc", 400}},
                                    NO_GPU);
    EXPECT_EQ(dftb["dftb_sk_dir"], "/sk");
    EXPECT_EQ(dftb["dftb_scc"], false);
    EXPECT_EQ(dftb["dftb_max_scc"], 400);
    // Settings of other programs never leak into the configuration.
    Json pyscf = pages::build_config({{"zv_dftb_sk_dir", "/sk"}, {"zv_psi4_solvent", "water"}}, NO_GPU);
    EXPECT_EQ(pyscf["dftb_sk_dir"], "");
    EXPECT_EQ(pyscf["psi4_solvent"], "none");
}

// With the IR add-on, temperature_k and uvvis_nroots keep their defaults (298.15 and 20) whatever
// the widgets hold. With Thermodynamics, the 500 K value is used. A project name of only spaces
// falls back to "ZV_Project".
TEST(ComputationConfig, HiddenSettingsKeepDefaults) {
    Json ir = pages::build_config({{"zv_addon", "IR"}, {"zv_temperature_k", 500.0}, {"zv_uvvis_nroots", 5}}, NO_GPU);
    EXPECT_EQ(ir["temperature_k"].get<double>(), 298.15);
    EXPECT_EQ(ir["pressure_pa"].get<double>(), 101325.0);
    EXPECT_EQ(ir["uvvis_nroots"], 20);
    Json thermo = pages::build_config({{"zv_addon", "Thermodynamics"}, {"zv_temperature_k", 500.0}}, NO_GPU);
    EXPECT_EQ(thermo["temperature_k"].get<double>(), 500.0);
    Json blank = pages::build_config({{"zv_project_name", "   "}}, NO_GPU);
    EXPECT_EQ(blank["project_name"], "ZV_Project");
    Json gpu = pages::build_config({{"zv_use_gpu", true}, {"zv_gpu_threads", 4}}, A_GPU);
    EXPECT_EQ(gpu["use_gpu"], true);
    EXPECT_EQ(gpu["gpu_threads"], 4);
    EXPECT_EQ(gpu["gpu_name"], "NVIDIA T4");
    // use_gpu and gpu_threads are asked for, but with NO_GPU they fall back to false and 0.
    Json no_gpu = pages::build_config({{"zv_use_gpu", true}, {"zv_gpu_threads", 4}}, NO_GPU);
    EXPECT_EQ(no_gpu["use_gpu"], false);
    EXPECT_EQ(no_gpu["gpu_threads"], 0);
}

// The id starts with "copy_<kind>_". The same text and kind always give the same id, and the kind
// is cleaned so that "a b/../c" leaves no '/' in the id.
TEST(PageShell, CopyButtonIdsDoNotCollide) {
    std::string a = pages::copy_button_id("teks pertama", "log");
    EXPECT_TRUE(a.starts_with("copy_log_"));
    EXPECT_NE(a, pages::copy_button_id("teks kedua", "log"));
    EXPECT_NE(a, pages::copy_button_id("teks pertama", "hasil"));
    EXPECT_EQ(a, pages::copy_button_id("teks pertama", "log"));
    EXPECT_EQ(pages::copy_button_id("x", "a b/../c").find('/'), std::string::npos);
}
