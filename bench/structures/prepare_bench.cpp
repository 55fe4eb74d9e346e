// 3D preparation of the 50 presets: ours cold, ours from the cache, and RDKit's
// own Python API on the same SMILES, side by side in one run. Prints ratios.
//
// Usage: bench_structures <python with rdkit> [repeats]
#include "core/catalogs.h"
#include "structures/structures.h"

#include <GraphMol/ROMol.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Uses the steady clock, which never jumps with wall-clock changes, and converts the elapsed
// duration to seconds as a double.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the summed seconds of all passes. atoms is zeroed and then grows by every prepared
// molecule, so after 3 passes it holds three times the per-pass count, which main divides back
// out.
double ours(int repeats, bool cold, size_t& atoms) {
    atoms = 0;
    double total = 0;
    for (int r = 0; r < repeats; ++r) {
        // Clearing before each pass makes every pass cold, and it happens before start is taken,
        // so it stays outside the timing.
        if (cold) bx::clear_prepare_cache();
        auto start = std::chrono::steady_clock::now();
        for (const auto& preset : bx::MOLECULES) {
            // The same seed is passed to prepare_rdkit.py, so both sides embed from one seed.
            auto mol = bx::prepare_molecule_3d(bx::molecule_from_identifier(preset.smiles), bx::DEFAULT_EMBED_SEED, true);
            atoms += mol->getNumAtoms();
        }
        total += seconds_since(start);
    }
    return total;
}

// Writes the preset SMILES one per line, feeds that file on stdin to prepare_rdkit.py with the
// seed and repeat count, and collects all its output; returns -1 when the process cannot start or
// exits nonzero.
double python(const std::string& py, int repeats, size_t& atoms) {
    std::string list = "/tmp/bx_bench_presets.smi";
    FILE* f = std::fopen(list.c_str(), "w");
    for (const auto& preset : bx::MOLECULES) std::fprintf(f, "%s\n", preset.smiles.c_str());
    std::fclose(f);
    std::string cmd = py + " " + BX_BENCH_DIR + "/prepare_rdkit.py " + std::to_string(bx::DEFAULT_EMBED_SEED) + " " +
                      std::to_string(repeats) + " < " + list;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[256] = {0};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return -1;
    double secs = -1;
    unsigned long n = 0;
    // The pattern must match the output exactly, keys and spacing included; a field the scan never
    // reaches keeps its initial -1 or 0.
    std::sscanf(out.c_str(), "{\"seconds\": %lf, \"atoms\": %lu}", &secs, &n);
    atoms = n;
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <python with rdkit> [repeats]\n", argv[0]);
        return 2;
    }
    int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
    size_t atoms_cold = 0, atoms_warm = 0, atoms_py = 0;
    ours(1, true, atoms_cold);  // load libraries and parameter tables once
    double cold = ours(repeats, true, atoms_cold);
    double warm = ours(repeats, false, atoms_warm);
    double py = python(argv[1], repeats, atoms_py);
    std::printf("presets: %zu, repeats: %d, atoms per pass: %zu (python: %zu)\n", bx::MOLECULES.size(), repeats,
                atoms_cold / repeats, atoms_py / repeats);
    std::printf("ours cold    %8.3f s\n", cold);
    std::printf("ours cached  %8.3f s\n", warm);
    std::printf("rdkit python %8.3f s\n", py);
    // Example: 6.0 s for RDKit over 2.0 s cold prints 3.00.
    std::printf("ratio rdkit-python / ours-cold   = %.2f (>= 1 means ours is no slower)\n", py / cold);
    std::printf("ratio rdkit-python / ours-cached = %.1f\n", py / warm);
    return 0;
}
