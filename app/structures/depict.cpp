// 2D pictures of structures for the pages, and the library versions the
// dependency report lists.
#include "structures/depict.h"

#include "core/errors.h"

#include <GraphMol/Depictor/RDDepictor.h>
#include <GraphMol/MolDraw2D/MolDraw2DSVG.h>
#include <GraphMol/MolDraw2D/MolDraw2DUtils.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/ROMol.h>
#include <RDGeneral/versions.h>
#include <openbabel/babelconfig.h>

namespace bx {

// Removes hydrogens from a copy, with the last flag skipping sanitisation. It then computes fresh
// 2D coordinates, so any 3D conformer of the input is replaced by a flat layout before drawing
// into an SVG canvas of the given size.
std::string mol_to_svg_2d(const RDKit::ROMol& mol, int width, int height) {
    std::unique_ptr<RDKit::ROMol> heavy(RDKit::MolOps::removeHs(mol, false, false, false));
    RDKit::RWMol drawn(*heavy);
    RDDepict::compute2DCoords(drawn);
    RDKit::MolDraw2DSVG drawer(width, height);
    RDKit::MolDraw2DUtils::prepareAndDrawMolecule(drawer, drawn);
    drawer.finishDrawing();
    return drawer.getDrawingText();
}

// RDKit and Open Babel versions come from constants in their headers at build time, so they
// describe the build, not a library loaded at run time. InChI gets only a fixed label.
std::vector<std::pair<std::string, std::string>> compiled_library_versions() {
    return {{"RDKit", std::string("C++ ") + RDKit::rdkitVersion},
            {"Open Babel", std::string("C++ ") + BABEL_VERSION},
            {"InChI", "libinchi"}};
}

}  // namespace bx
