// InChI both ways and InChIKey through the InChI library (Debian's RDKit is
// built without its InChI module).
//
// Molecule -> InChI passes coordinates and lets the library perceive stereo
// from them (3D as they are; 2D or none: a depiction with wedges).
// InChI -> molecule reads the library's 0D stereo back into chiral tags and
// double-bond stereo.
#include "structures/detail.h"

#include <GraphMol/Chirality.h>
#include <GraphMol/Depictor/RDDepictor.h>
#include <GraphMol/FileParsers/MolFileStereochem.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/PeriodicTable.h>
#include <inchi_api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace bx::detail {

namespace {

// The library keeps global state while it works.
std::mutex& inchi_mutex() {
    // A function-local static is created once, on first use, even when several threads call it at
    // the same time. All three InChI entry points share it, so at most one library call runs at a
    // time in this process.
    static std::mutex m;
    return m;
}

// Sign of the permutation that turns `from` into `to` (same four elements).
int permutation_sign(std::array<int, 4> from, const std::array<int, 4>& to) {
    // Works like a selection pass: at each position that differs, it finds the wanted element
    // further right, swaps it into place and flips the sign. Example: from {1,2,3,4} to {2,3,1,4}.
    // At i=0, 2 is swapped in, giving {2,1,3,4} and sign -1. At i=1, 3 is swapped in, giving
    // {2,3,1,4} and sign +1. A 3-cycle is even, so the result is +1.
    int sign = 1;
    for (int i = 0; i < 4; ++i) {
        if (from[i] == to[i]) continue;
        for (int j = i + 1; j < 4; ++j) {
            if (from[j] == to[i]) {
                std::swap(from[i], from[j]);
                sign = -sign;
                break;
            }
        }
    }
    return sign;
}

}  // namespace

std::string mol_to_inchi(const RDKit::ROMol& mol) {
    // An empty molecule, or one with 1024 or more atoms, gets the same empty string as a failed
    // conversion.
    if (mol.getNumAtoms() == 0 || mol.getNumAtoms() >= 1024) return "";
    try {
        // Works on a copy, so Kekulize, the added conformer and the wedging never touch the
        // caller's molecule.
        RDKit::RWMol work(mol);
        // A non-strict cache update fills the implicit-hydrogen counts read below without throwing
        // on unusual valences.
        work.updatePropertyCache(false);
        try {
            // Aromatic flags are kept. If kekulization fails, the error is swallowed and aromatic
            // bonds reach the library as alternating bonds.
            RDKit::MolOps::Kekulize(work, false);
        } catch (...) {
        }
        // 3D is used only when a conformer exists and is flagged 3D. Any other conformer is
        // handled as a 2D drawing.
        bool use_3d = work.getNumConformers() > 0 && work.getConformer().is3D();
        bool has_stereo = false;
        for (const auto* atom : work.atoms())
            has_stereo = has_stereo || atom->getChiralTag() == RDKit::Atom::CHI_TETRAHEDRAL_CW ||
                         atom->getChiralTag() == RDKit::Atom::CHI_TETRAHEDRAL_CCW;
        // A bond counts as stereo when its value is above STEREOANY, i.e. it carries an assigned
        // cis/trans or E/Z label.
        for (const auto* bond : work.bonds()) has_stereo = has_stereo || bond->getStereo() > RDKit::Bond::STEREOANY;
        // A depiction only carries stereo; it is slow on long chains, so none without stereo.
        if (!use_3d && work.getNumConformers() == 0 && !has_stereo) {
            // With no coordinates and no stereo, an all-zero conformer is added so that
            // getConformer below has something to read. The library then gets no usable geometry,
            // which it does not need here.
            work.addConformer(new RDKit::Conformer(work.getNumAtoms()), true);
        } else if (!use_3d) {
            // An existing 2D conformer is reused; coordinates are computed only when none exist.
            if (work.getNumConformers() == 0) RDDepict::compute2DCoords(work);
            // Old bond directions are cleared first, so the only wedges sent are those
            // WedgeMolBonds derives from the chiral tags and the current coordinates.
            for (auto* bond : work.bonds()) bond->setBondDir(RDKit::Bond::NONE);
            RDKit::WedgeMolBonds(work, &work.getConformer());
        }
        const auto& conf = work.getConformer();

        // Atoms are indexed by their RDKit index, so neighbour numbers written below point at the
        // right entries.
        std::vector<inchi_Atom> atoms(work.getNumAtoms());
        for (const auto* atom : work.atoms()) {
            auto& a = atoms[atom->getIdx()];
            // Zeroing leaves the bond counts at zero, gives no stereo flags and NUL-terminates
            // elname.
            std::memset(&a, 0, sizeof(a));
            const auto& p = conf.getAtomPos(atom->getIdx());
            a.x = p.x;
            a.y = p.y;
            // In 2D, z is forced to 0 so the library reads x/y plus wedges as a flat drawing.
            a.z = use_3d ? p.z : 0.0;
            // Dummy atoms (atomic number 0) are sent as "Zz".
            std::string symbol = atom->getAtomicNum() == 0 ? "Zz" : atom->getSymbol();
            // At most ATOM_EL_LEN-1 characters are copied; the earlier memset supplies the
            // terminator.
            std::memcpy(a.elname, symbol.data(), std::min<size_t>(symbol.size(), ATOM_EL_LEN - 1));
            // Slot 0 carries the non-isotopic implicit hydrogens: the atom's explicit plus
            // implicit H counts, not hydrogen atoms in the graph.
            a.num_iso_H[0] = static_cast<S_CHAR>(atom->getNumExplicitHs() + atom->getNumImplicitHs());
            a.isotopic_mass = static_cast<AT_NUM>(atom->getIsotope());
            unsigned radicals = atom->getNumRadicalElectrons();
            // One unpaired electron maps to doublet and two to triplet; any other count sends no
            // radical.
            a.radical = radicals == 1 ? INCHI_RADICAL_DOUBLET : radicals == 2 ? INCHI_RADICAL_TRIPLET : 0;
            a.charge = static_cast<S_CHAR>(atom->getFormalCharge());
        }
        // Each bond is written once, on its begin atom. This keeps a wedge's narrow end at the
        // atom that holds the stereo flag, which is what BEGINWEDGE means in RDKit.
        for (const auto* bond : work.bonds()) {
            auto& a = atoms[bond->getBeginAtomIdx()];
            // An atom with more than MAXVAL bonds makes the whole conversion return an empty
            // string.
            if (a.num_bonds >= MAXVAL) return "";
            int k = a.num_bonds++;
            a.neighbor[k] = static_cast<AT_NUM>(bond->getEndAtomIdx());
            switch (bond->getBondType()) {
                case RDKit::Bond::SINGLE: a.bond_type[k] = INCHI_BOND_TYPE_SINGLE; break;
                case RDKit::Bond::DOUBLE: a.bond_type[k] = INCHI_BOND_TYPE_DOUBLE; break;
                case RDKit::Bond::TRIPLE: a.bond_type[k] = INCHI_BOND_TYPE_TRIPLE; break;
                case RDKit::Bond::AROMATIC: a.bond_type[k] = INCHI_BOND_TYPE_ALTERN; break;
                // Bond types with no InChI counterpart (dative, zero and others) are sent as
                // single bonds.
                default: a.bond_type[k] = INCHI_BOND_TYPE_SINGLE; break;
            }
            // Wedge flags are sent only for 2D input; with 3D coordinates the library perceives
            // stereo from the geometry.
            if (!use_3d) {
                if (bond->getBondDir() == RDKit::Bond::BEGINWEDGE) a.bond_stereo[k] = INCHI_BOND_STEREO_SINGLE_1UP;
                if (bond->getBondDir() == RDKit::Bond::BEGINDASH) a.bond_stereo[k] = INCHI_BOND_STEREO_SINGLE_1DOWN;
            }
        }

        // An empty, writable option string, since szOptions is a non-const char pointer; this
        // requests standard InChI with its defaults.
        char options[] = "";
        inchi_Input input{};
        input.atom = atoms.data();
        // No 0D stereo is given; all stereo comes from coordinates and wedges.
        input.stereo0D = nullptr;
        input.szOptions = options;
        input.num_atoms = static_cast<AT_NUM>(atoms.size());
        input.num_stereo0D = 0;
        inchi_Output output{};
        // The lock is taken only now; everything above works on local data.
        std::lock_guard lock(inchi_mutex());
        int ret = GetStdINCHI(&input, &output);
        std::string text;
        // Only an OKAY or WARNING return with non-null text gives a result; every other return
        // gives an empty string.
        if ((ret == inchi_Ret_OKAY || ret == inchi_Ret_WARNING) && output.szInChI) text = output.szInChI;
        // The output is freed on every return code, including failures.
        FreeStdINCHI(&output);
        return text;
    } catch (...) {
        // Any RDKit exception, for example from depiction or wedging, also ends in an empty
        // string.
        return "";
    }
}

std::string inchi_to_inchikey(const std::string& inchi) {
    if (inchi.empty()) return "";
    // An InChIKey is 27 characters, so 32 bytes leave room for the terminator.
    char key[32] = {0};
    std::lock_guard lock(inchi_mutex());
    int ret = GetStdINCHIKeyFromStdINCHI(inchi.c_str(), key);
    // Any return other than INCHIKEY_OK gives an empty string.
    return ret == INCHIKEY_OK ? std::string(key) : std::string();
}

RDKit::RWMol* inchi_to_mol(const std::string& inchi) {
    // rfind starting at position 0 is a starts-with test. Text without the "InChI=" prefix returns
    // null without calling the library.
    if (inchi.rfind("InChI=", 0) != 0) return nullptr;
    // The library input takes a non-const char pointer, so a writable NUL-terminated copy is made.
    std::vector<char> text(inchi.begin(), inchi.end());
    text.push_back('\0');
    char options[] = "";
    inchi_InputINCHI input{text.data(), options};
    inchi_OutputStruct out{};
    // The molecule is built under the lock, in a unique_ptr so a throw inside the inner try
    // releases it.
    std::unique_ptr<RDKit::RWMol> mol;
    {
        std::lock_guard lock(inchi_mutex());
        int ret = GetStructFromINCHI(&input, &out);
        // On a failed parse, or a result with zero atoms, the output is freed before returning
        // null.
        if ((ret != inchi_Ret_OKAY && ret != inchi_Ret_WARNING) || out.num_atoms == 0) {
            FreeStructFromINCHI(&out);
            return nullptr;
        }
        try {
            mol = std::make_unique<RDKit::RWMol>();
            const auto* table = RDKit::PeriodicTable::getTable();
            int n = out.num_atoms;
            for (int i = 0; i < n; ++i) {
                const auto& a = out.atom[i];
                // An unknown element name throws from getAtomicNumber. The catch below then drops
                // the whole molecule.
                auto* atom = new RDKit::Atom(table->getAtomicNumber(a.elname));
                atom->setFormalCharge(a.charge);
                if (a.radical == INCHI_RADICAL_DOUBLET) atom->setNumRadicalElectrons(1);
                // Singlet and triplet are both stored as two radical electrons.
                if (a.radical == INCHI_RADICAL_TRIPLET || a.radical == INCHI_RADICAL_SINGLET) atom->setNumRadicalElectrons(2);
                // Values near ISOTOPIC_SHIFT_FLAG are offsets from the rounded average atomic
                // weight. Example: carbon's weight rounds to 12, so a stored value of
                // ISOTOPIC_SHIFT_FLAG+1 becomes isotope 13. Smaller positive values are taken as
                // the mass itself.
                if (a.isotopic_mass > ISOTOPIC_SHIFT_FLAG - 100) {
                    int base = static_cast<int>(std::lround(table->getAtomicWeight(atom->getAtomicNum())));
                    atom->setIsotope(static_cast<unsigned>(base + a.isotopic_mass - ISOTOPIC_SHIFT_FLAG));
                } else if (a.isotopic_mass > 0) {
                    atom->setIsotope(static_cast<unsigned>(a.isotopic_mass));
                }
                // Negative hydrogen counts are clamped to 0. NoImplicit stops RDKit from adding
                // hydrogens beyond those the library reported.
                atom->setNumExplicitHs(std::max<int>(0, a.num_iso_H[0]));
                atom->setNoImplicit(true);
                // The molecule takes ownership of the atom. Atom i gets index i, which matches the
                // library's neighbour numbers.
                mol->addAtom(atom, true, true);
            }
            for (int i = 0; i < n; ++i) {
                const auto& a = out.atom[i];
                for (int k = 0; k < a.num_bonds; ++k) {
                    int j = a.neighbor[k];
                    // A bond may be listed on both end atoms; the existing-bond check keeps a
                    // single copy. Out-of-range and self neighbours are skipped.
                    if (j < 0 || j >= n || j == i || mol->getBondBetweenAtoms(i, j)) continue;
                    RDKit::Bond::BondType type = RDKit::Bond::SINGLE;
                    if (a.bond_type[k] == INCHI_BOND_TYPE_DOUBLE) type = RDKit::Bond::DOUBLE;
                    if (a.bond_type[k] == INCHI_BOND_TYPE_TRIPLE) type = RDKit::Bond::TRIPLE;
                    if (a.bond_type[k] == INCHI_BOND_TYPE_ALTERN) type = RDKit::Bond::AROMATIC;
                    mol->addBond(static_cast<unsigned>(i), static_cast<unsigned>(j), type);
                }
            }
            // Isotopic implicit hydrogens become explicit atoms.
            for (int i = 0; i < n; ++i) {
                // Slots 1..NUM_H_ISOTOPES count implicit H of mass 1, 2, 3. Each becomes an H atom
                // with that isotope, indexed after the first n atoms.
                for (int iso = 1; iso <= NUM_H_ISOTOPES; ++iso) {
                    for (int c = 0; c < out.atom[i].num_iso_H[iso]; ++c) {
                        auto* h = new RDKit::Atom(1);
                        h->setIsotope(static_cast<unsigned>(iso));
                        unsigned hi = mol->addAtom(h, true, true);
                        mol->addBond(static_cast<unsigned>(i), hi, RDKit::Bond::SINGLE);
                    }
                }
            }
            for (int s = 0; s < out.num_stereo0D; ++s) {
                const auto& st = out.stereo0D[s];
                // Only the low three bits hold the parity. Anything other than odd or even
                // (unknown, undefined) leaves the centre unassigned.
                int parity = st.parity & 7;
                if (parity != INCHI_PARITY_ODD && parity != INCHI_PARITY_EVEN) continue;
                if (st.type == INCHI_StereoType_Tetrahedral) {
                    int c = st.central_atom;
                    if (c < 0 || c >= n) continue;
                    auto* atom = mol->getAtomWithIdx(static_cast<unsigned>(c));
                    std::vector<int> nbrs;
                    // Neighbours come in RDKit's bond order for this atom, including isotopic H
                    // atoms added above.
                    for (const auto* bond : mol->atomBonds(atom)) nbrs.push_back(static_cast<int>(bond->getOtherAtomIdx(c)));
                    // An implicit hydrogen counts as the first neighbour; the library
                    // names it by the centre itself.
                    if (nbrs.size() == 3) nbrs.insert(nbrs.begin(), c);
                    if (nbrs.size() != 4) continue;
                    std::array<int, 4> ours{nbrs[0], nbrs[1], nbrs[2], nbrs[3]};
                    std::array<int, 4> theirs{st.neighbor[0], st.neighbor[1], st.neighbor[2], st.neighbor[3]};
                    auto sorted_ours = ours, sorted_theirs = theirs;
                    std::sort(sorted_ours.begin(), sorted_ours.end());
                    std::sort(sorted_theirs.begin(), sorted_theirs.end());
                    // If the library's four neighbours are not the same set as ours, the centre is
                    // left untagged.
                    if (sorted_ours != sorted_theirs) continue;
                    // The permutation sign between the two neighbour orders is combined with the
                    // parity. Example: identical orders with even parity give +1, so the tag is
                    // CW. Swapping any two of our neighbours flips the sign to CCW.
                    int sign = permutation_sign(theirs, ours) * (parity == INCHI_PARITY_EVEN ? 1 : -1);
                    atom->setChiralTag(sign > 0 ? RDKit::Atom::CHI_TETRAHEDRAL_CW : RDKit::Atom::CHI_TETRAHEDRAL_CCW);
                } else if (st.type == INCHI_StereoType_DoubleBond) {
                    // For double-bond stereo, neighbor[1] and neighbor[2] are the double-bonded
                    // atoms, and neighbor[0] and neighbor[3] are their reference substituents.
                    auto* bond = mol->getBondBetweenAtoms(st.neighbor[1], st.neighbor[2]);
                    if (!bond || bond->getBondType() != RDKit::Bond::DOUBLE) continue;
                    int x = st.neighbor[0], y = st.neighbor[3];
                    // setStereoAtoms takes the begin atom's substituent first, so the pair is
                    // swapped when the bond runs from neighbor[2].
                    if (static_cast<int>(bond->getBeginAtomIdx()) != st.neighbor[1]) std::swap(x, y);
                    bond->setStereoAtoms(static_cast<unsigned>(x), static_cast<unsigned>(y));
                    // Odd parity maps to cis and even to trans, relative to the two reference
                    // atoms just set.
                    bond->setStereo(parity == INCHI_PARITY_ODD ? RDKit::Bond::STEREOCIS : RDKit::Bond::STEREOTRANS);
                }
            }
        } catch (...) {
            // Any exception discards the partial molecule. The library output is still freed
            // below.
            mol.reset();
        }
        FreeStructFromINCHI(&out);
    }
    if (!mol) return nullptr;
    try {
        // Sanitization and perception run outside the lock; a failure in any of them returns null.
        RDKit::MolOps::sanitizeMol(*mol);
        // Double-bond stereo given as cis/trans needs neighbour directions to survive perception.
        RDKit::MolOps::setDoubleBondNeighborDirections(*mol);
        // Stereo is reassigned with cleanIt and force both true, so the tags set above are checked
        // against the perceived stereocentres.
        RDKit::MolOps::assignStereochemistry(*mol, true, true);
        // Removes hydrogen atoms that RDKit's default rules allow it to drop.
        RDKit::MolOps::removeHs(*mol);
    } catch (...) {
        return nullptr;
    }
    // The caller owns the returned molecule.
    return mol.release();
}

}  // namespace bx::detail
