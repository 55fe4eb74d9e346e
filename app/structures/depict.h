#pragma once
#include <string>
#include <utility>
#include <vector>

namespace RDKit {
class ROMol;
}

namespace bx {

// SVG of the heavy-atom structure in 2D; throws on a structure RDKit cannot draw.
std::string mol_to_svg_2d(const RDKit::ROMol& mol, int width = 500, int height = 330);

// (label, version) of the chemistry libraries linked into the program.
std::vector<std::pair<std::string, std::string>> compiled_library_versions();

}  // namespace bx
