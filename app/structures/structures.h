#pragma once
// Reading structures, 3D preparation, identifiers and the structure texts
// every engine writes. RDKit types stay behind forward declarations so that
// including this header stays cheap.
//
// Atom order is fixed when a molecule is read and its hydrogens are added;
// every table and file indexes atoms in that order, from 1.
#include "core/json.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RDKit {
class ROMol;
}

namespace bx {

using MolPtr = std::shared_ptr<RDKit::ROMol>;

inline constexpr int DEFAULT_EMBED_SEED = 20260820;

// Extensions read directly, in this order (also the uploader's filter).
extern const std::vector<std::string> ZV_STRUCTURE_UPLOAD_TYPES;

// New molecule with explicit hydrogens and one 3D conformer; input unchanged.
// Errors: "Objek molekul kosong/tidak valid.", "RDKit gagal membuat conformer 3D awal.".
// Cached by (input molecule, seed, preopt): a hit gives the very coordinates a
// fresh preparation would. Thread-safe.
MolPtr prepare_molecule_3d(const MolPtr& mol, int random_seed = DEFAULT_EMBED_SEED, bool preopt = true);

struct PrepareCacheStats {
    size_t hits = 0, misses = 0, size = 0;
};
PrepareCacheStats prepare_cache_stats();
void clear_prepare_cache();

// "InChI=..." as InChI, anything else as SMILES; no hydrogens, no coordinates.
MolPtr molecule_from_identifier(std::string_view identifier);
MolPtr molecule_from_bytes(const std::string& filename, std::string_view data, int charge_hint = 0);
MolPtr molecule_from_local_path(const std::string& path_text, int charge_hint = 0);
MolPtr mol_from_openbabel_bytes(const std::string& filename, std::string_view data);
MolPtr infer_bonds_xyz(const MolPtr& mol, int charge = 0);
// A spec's MOL block back into a molecule, hydrogens and coordinates kept;
// sanitized when possible. Null when the block does not read (callers word
// the error for their context).
MolPtr mol_from_molblock(std::string_view molblock);

// formula, smiles, inchi, inchikey, mw, exact_mass (in this order).
Json molecule_identifiers(const RDKit::ROMol& mol);
int formal_charge(const RDKit::ROMol& mol);

struct PyscfAtom {
    std::string symbol;
    std::array<double, 3> xyz;  // Å, first conformer
};
std::vector<PyscfAtom> mol_to_pyscf_atoms(const RDKit::ROMol& mol);

// Copy of the template whose first conformer holds coords (Å, atom order), marked 3D.
MolPtr rdkit_with_new_coords(const RDKit::ROMol& tmpl, const std::vector<std::array<double, 3>>& coords_angstrom);

std::string mol_to_xyz(const RDKit::ROMol& mol, std::string_view title = "molecule");
// {"mol", "sdf", "pdb", "xyz"} texts of the structure.
Json export_bonded_formats(const RDKit::ROMol& mol, std::string_view title = "optimized molecule");

// The molecule spec record (name, source, molblock, formula, smiles, inchi,
// inchikey, mw, charge, multiplicity) of a prepared structure.
Json make_spec(const std::string& name, const MolPtr& mol, const std::string& source,
               int random_seed = DEFAULT_EMBED_SEED, bool preopt = true, std::optional<int> charge = std::nullopt,
               int multiplicity = 1);

}  // namespace bx
