// bexalune: one binary, several roles. Until the supervisor lands this only
// validates the catalogs and answers the command line with its usage.
#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    try {
        bx::check_preset_count(bx::MOLECULES.size());
    } catch (const bx::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::string status_file = (bx::data_dir() / "cloud_status.json").string();
    std::printf("Pemakaian: python bexalune_2.5.1_adsorpsi.py [--cloud | --no-cloud | --cloud-install | --cloud-check | "
                "--cloud-setup]\n");
    std::printf("Gunakan --cloud-check jika token dan upload.php sudah ada; --cloud-setup hanya untuk instalasi baru.\n");
    std::printf("Port bawaan: 8501; status: %s\n", status_file.c_str());
    (void)argv;
    return argc > 1 ? 2 : 0;
}
