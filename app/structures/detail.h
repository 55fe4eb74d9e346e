#pragma once
// Private to app/structures: helpers shared by its .cpp files (RDKit types allowed here).
#include "structures/structures.h"

#include <GraphMol/RWMol.h>

#include <string>
#include <string_view>

namespace bx::detail {

// Standard InChI of the molecule, or empty when the library refuses it.
std::string mol_to_inchi(const RDKit::ROMol& mol);
std::string inchi_to_inchikey(const std::string& inchi);
// Null when the text is not a readable InChI.
RDKit::RWMol* inchi_to_mol(const std::string& inchi);

// Null when the text is empty or not a readable SMILES.
RDKit::RWMol* smiles_or_null(const std::string& smiles);

}  // namespace bx::detail
