#pragma once
// Geometry tables, descriptors and the enrichment every result record gets
// before it is stored. Rows are JSON objects with the tables' own column names.
#include "core/json.h"

namespace RDKit {
class ROMol;
}

namespace bx {

struct GeometryTables {
    Json bonds = Json::array();      // Bond, Atom 1, Unsur 1, Atom 2, Unsur 2, Panjang (Å), Orde ikatan, Aromatik
    Json angles = Json::array();     // Angle, Atom 1, Unsur 1, Atom 2 (pusat), Unsur 2, Atom 3, Unsur 3, Sudut (deg)
    Json dihedrals = Json::array();  // Dihedral, Atom 1..4, Unsur 1..4, Dihedral (deg)
};

// On the structure as given: bond orders and aromatic flags as it carries them.
GeometryTables calculate_geometry_tables(const RDKit::ROMol& mol);

// Descriptor rows (Descriptor, Value, Category): RDKit 2D, 3D shape and
// Gasteiger statistics, sorted by name case-insensitively.
Json calculate_rdkit_qsar_qspr_descriptors(const RDKit::ROMol& mol);

// The given rows followed by the rows taken from the result record.
Json add_zv_qsar_descriptors(const Json& rows, const Json& result);

// Jenis, Parameter, Nilai, Satuan, Detail rows of geometry, energies,
// optimisation steps and orbital energies.
Json build_optimization_geometry_energy_rows(const Json& result);

// Adds defaults, tables and descriptors in place; never throws for a bad
// structure (failures land in "analysis_warnings").
Json& enrich_result_common(Json& result);

}  // namespace bx
