#pragma once
// Interactive 3D views as self-contained HTML around 3Dmol.js, which our own
// server serves (no CDN), and the search for a result's frontier cube files.
#include "core/files.h"
#include "core/json.h"

#include <optional>
#include <string>

namespace bx {

// Where pages load 3Dmol.js from; served by the UI server without a session.
inline constexpr const char* VIEWER_SCRIPT_PATH = "/_bx/static/3Dmol-min.js";

inline constexpr std::uintmax_t CUBE_DISPLAY_LIMIT_BYTES = 100ull * 1024 * 1024;

// Ball-and-stick view of a MOL block; nullopt when there is nothing to draw.
std::optional<std::string> mol_3d_html(const std::string& molblock, int width = 700, int height = 430);

// Two-phase isosurface (+|iso| blue, -|iso| red) of an orbital cube; the
// atoms come from the MOL block, or from the cube when the block is empty.
std::optional<std::string> orbital_cube_3d_html(const std::string& mol_block, const std::string& cube_text,
                                                const std::string& orbital_label, double iso_value = 0.03,
                                                int width = 900, int height = 560);

// An existing cube file of "HOMO" or "LUMO" (any case) for a result: the
// recorded paths first, then a pattern search in the result's folders.
std::optional<fs::path> resolve_frontier_cube_path(const Json& result, const std::string& orbital_label,
                                                   const fs::path& result_folder = {});

// The two rows (HOMO, LUMO) of the frontier table and their cube paths.
struct FrontierRow {
    Json row;  // Orbital, Indeks MO, Energi (eV), Visualisasi 3D
    std::optional<fs::path> cube;
};
std::vector<FrontierRow> frontier_rows(const Json& result, const fs::path& result_folder = {});

}  // namespace bx
