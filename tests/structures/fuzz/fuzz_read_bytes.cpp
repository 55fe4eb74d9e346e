// Structure files of every extension: reading must fail with an error, never crash.
#include "core/errors.h"
#include "structures/structures.h"

#include <GraphMol/ROMol.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* names[] = {"a.xyz", "a.sdf", "a.sd",  "a.mol", "a.mdl", "a.mol2", "a.pdb", "a.ent",
                                  "a.smi", "a.smiles", "a.can", "a.inchi", "a.txt", "a.cml", "a.qqq", "README"};
    // The first byte is needed to choose both the file name and the charge hint.
    if (size < 1) return 0;
    // The low four bits pick one of the 16 names and the high four bits minus 8 give a hint from
    // -8 to 7; for example, byte 0x35 picks a.mol2 with hint -5.
    std::string name = names[data[0] % 16];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        bx::MolPtr mol = bx::molecule_from_bytes(name, bytes, static_cast<int>(data[0] >> 4) - 8);
        if (!mol) return 0;
        bx::molecule_identifiers(*mol);
        bx::formal_charge(*mol);
        // Exports that need coordinates run only when a conformer exists.
        if (mol->getNumConformers() > 0) {
            bx::mol_to_xyz(*mol);
            bx::export_bonded_formats(*mol, "fuzz");
            bx::mol_to_pyscf_atoms(*mol);
        }
    } catch (const bx::Error&) {
    }
    return 0;
}
