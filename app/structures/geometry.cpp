// Geometry tables, descriptors and result enrichment.
//
// Sections: geometry tables; RDKit 2D descriptors (the list RDKit's Python
// API computes, from its C++ functions and its data folder); 3D and charge
// descriptors; result descriptors; combined rows; enrichment.
#include "structures/geometry.h"

#include "core/catalogs.h"

#include <RDGeneral/RDConfig.h>
#include <GraphMol/Descriptors/BCUT.h>
#include <GraphMol/Descriptors/Crippen.h>
#include <GraphMol/Descriptors/Lipinski.h>
#include <GraphMol/Descriptors/MolDescriptors.h>
#include <GraphMol/Descriptors/MolSurf.h>
#include <GraphMol/Descriptors/PMI.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/Fingerprints/MorganFingerprints.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/MolTransforms/MolTransforms.h>
#include <GraphMol/PartialCharges/GasteigerCharges.h>
#include <GraphMol/PeriodicTable.h>
#include <GraphMol/ShapeHelpers/ShapeEncoder.h>
#include <GraphMol/ShapeHelpers/ShapeUtils.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <GraphMol/Substruct/SubstructMatch.h>
#include <Geometry/UniformGrid3D.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

namespace bx {

// ----------------------------------------------------------- geometry tables

namespace {

bool finite(double v) { return std::isfinite(v); }

std::string symbol_of(const RDKit::ROMol& mol, unsigned idx) { return mol.getAtomWithIdx(idx)->getSymbol(); }

}  // namespace

// Reads the molecule's default conformer, so the molecule must have one. Atom numbers in the rows
// are 1-based. Each table's counter restarts at 1 and advances only when a row is added, so the
// numbering has no gaps even when entries are skipped.
GeometryTables calculate_geometry_tables(const RDKit::ROMol& mol) {
    GeometryTables t;
    const auto& conf = mol.getConformer();

    int n = 0;
    for (const auto* bond : mol.bonds()) {
        unsigned a = bond->getBeginAtomIdx(), b = bond->getEndAtomIdx();
        double length;
        try {
            // If the library call throws, the plain Euclidean distance between the two stored
            // positions is used, so every bond still gets a row.
            length = MolTransforms::getBondLength(conf, a, b);
        } catch (...) {
            length = (conf.getAtomPos(a) - conf.getAtomPos(b)).length();
        }
        Json row = Json::object();
        row["Bond"] = ++n;
        row["Atom 1"] = a + 1;
        row["Unsur 1"] = symbol_of(mol, a);
        row["Atom 2"] = b + 1;
        row["Unsur 2"] = symbol_of(mol, b);
        row["Panjang (Å)"] = length;
        row["Orde ikatan"] = bond->getBondTypeAsDouble();
        row["Aromatik"] = bond->getIsAromatic();
        t.bonds.push_back(std::move(row));
    }

    n = 0;
    // For each centre j, every unordered pair of its neighbours gives one angle i-j-k. Sorting
    // puts the lower index first. A centre with four neighbours yields 6 rows and a terminal atom
    // yields none. Angles that throw or are not finite are dropped.
    for (const auto* centre : mol.atoms()) {
        unsigned j = centre->getIdx();
        std::vector<unsigned> nbrs;
        for (const auto* nb : mol.atomNeighbors(centre)) nbrs.push_back(nb->getIdx());
        std::sort(nbrs.begin(), nbrs.end());
        for (size_t x = 0; x < nbrs.size(); ++x) {
            for (size_t y = x + 1; y < nbrs.size(); ++y) {
                unsigned i = nbrs[x], k = nbrs[y];
                double angle;
                try {
                    angle = MolTransforms::getAngleDeg(conf, i, j, k);
                } catch (...) {
                    continue;
                }
                if (!finite(angle)) continue;
                Json row = Json::object();
                row["Angle"] = ++n;
                row["Atom 1"] = i + 1;
                row["Unsur 1"] = symbol_of(mol, i);
                row["Atom 2 (pusat)"] = j + 1;
                row["Unsur 2"] = symbol_of(mol, j);
                row["Atom 3"] = k + 1;
                row["Unsur 3"] = symbol_of(mol, k);
                row["Sudut (deg)"] = angle;
                t.angles.push_back(std::move(row));
            }
        }
    }

    n = 0;
    // Each bond j-k serves as the central bond. Every neighbour i of j other than k is paired with
    // every neighbour l of k other than j. The set keys each quadruple by the smaller of its
    // forward and reversed forms, so i-j-k-l and l-k-j-i give one row. For a chain 0-1-2-3, bond
    // 1-2 stores [0,1,2,3], which sorts before [3,2,1,0].
    std::set<std::array<unsigned, 4>> seen;
    for (const auto* bond : mol.bonds()) {
        unsigned j = bond->getBeginAtomIdx(), k = bond->getEndAtomIdx();
        for (const auto* ni : mol.atomNeighbors(mol.getAtomWithIdx(j))) {
            unsigned i = ni->getIdx();
            if (i == k) continue;
            for (const auto* nl : mol.atomNeighbors(mol.getAtomWithIdx(k))) {
                unsigned l = nl->getIdx();
                if (l == j) continue;
                if (i == l) continue;  // three-membered ring
                std::array<unsigned, 4> fwd{i, j, k, l}, rev{l, k, j, i};
                if (!seen.insert(std::min(fwd, rev)).second) continue;
                double torsion;
                try {
                    torsion = MolTransforms::getDihedralDeg(conf, i, j, k, l);
                } catch (...) {
                    continue;
                }
                if (!finite(torsion)) continue;
                Json row = Json::object();
                row["Dihedral"] = ++n;
                // The keys "Atom 1".."Atom 4" and "Unsur 1".."Unsur 4" follow path order.
                // build_optimization_geometry_energy_rows reads them back under these exact names.
                unsigned q[4] = {i, j, k, l};
                for (int m = 0; m < 4; ++m) {
                    row["Atom " + std::to_string(m + 1)] = q[m] + 1;
                    row["Unsur " + std::to_string(m + 1)] = symbol_of(mol, q[m]);
                }
                row["Dihedral (deg)"] = torsion;
                t.dihedrals.push_back(std::move(row));
            }
        }
    }
    return t;
}

// ---------------------------------------------------- RDKit 2D descriptors

namespace {

using Rows = std::vector<std::pair<std::string, double>>;

// A fragment descriptor: its output name and the compiled SMARTS query shared by every later call.
struct Fragment {
    std::string name;
    std::shared_ptr<RDKit::ROMol> pattern;
};

// The fragment counts of RDKit's data folder (name, description, SMARTS per line).
const std::vector<Fragment>& fragments() {
    // Built once, on the first call, as a function-local static. If the file cannot be opened, the
    // list stays empty and no fragment counts are produced. Lines that are blank, start with '#',
    // have fewer than three tab-separated fields, or carry an unparsable or atomless SMARTS are
    // skipped.
    static std::vector<Fragment> list = [] {
        std::vector<Fragment> out;
        std::ifstream in(std::string(BX_RDKIT_DATA_DIR) + "/FragmentDescriptors.csv");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> fields;
            std::stringstream ss(line);
            std::string field;
            while (std::getline(ss, field, '\t')) fields.push_back(field);
            if (fields.size() < 3) continue;
            std::shared_ptr<RDKit::ROMol> patt;
            try {
                patt.reset(RDKit::SmartsToMol(fields[2]));
            } catch (...) {
                continue;
            }
            if (!patt || patt->getNumAtoms() == 0) continue;
            std::string name = fields[0];
            // Both '=' and '-' become '_', so a name such as "fr_C=O" is emitted as "fr_C_O".
            std::replace(name.begin(), name.end(), '=', '_');
            std::replace(name.begin(), name.end(), '-', '_');
            // A name listed twice keeps its last pattern, as RDKit's own list does.
            auto same = std::find_if(out.begin(), out.end(), [&](const Fragment& f) { return f.name == name; });
            // A repeated name takes the new pattern but keeps the position of its first
            // appearance.
            if (same != out.end()) {
                same->pattern = patt;
            } else {
                out.push_back({name, patt});
            }
        }
        return out;
    }();
    return list;
}

// Returns the period of the element, with boundaries at the noble gases (2, 10, 18, 36, 54, 86).
// Chlorine (17) gives 3, and anything above 86 gives 7.
int principal_quantum_number(int z) {
    if (z <= 2) return 1;
    if (z <= 10) return 2;
    if (z <= 18) return 3;
    if (z <= 36) return 4;
    if (z <= 54) return 5;
    if (z <= 86) return 6;
    return 7;
}

// Kier-Hall electrotopological state of each atom.
std::vector<double> estate_indices(const RDKit::ROMol& mol) {
    // Intrinsic state I = (4/N²·dv + 1)/degree, where dv is outer electrons minus attached
    // hydrogens and N is the period. A CH3 carbon of degree 1 gives dv = 4 − 3 = 1 and N = 2, so I
    // = (1·1 + 1)/1 = 2. Atoms of degree 0 keep 0.
    const auto* table = RDKit::PeriodicTable::getTable();
    const unsigned n = mol.getNumAtoms();
    std::vector<double> is(n, 0.0);
    for (const auto* atom : mol.atoms()) {
        unsigned d = atom->getDegree();
        if (d == 0) continue;
        int z = static_cast<int>(atom->getAtomicNum());
        double dv = table->getNouterElecs(static_cast<unsigned>(z)) - static_cast<double>(atom->getTotalNumHs());
        int nq = principal_quantum_number(z);
        is[atom->getIdx()] = (4.0 / (nq * nq) * dv + 1.0) / d;
    }
    // Uses the topological distance matrix without bond orders; p is distance + 1. Each pair's
    // term (Ii − Ij)/p² is added to i and subtracted from j, so the perturbations cancel pairwise.
    // Pairs with p of a million or more are skipped. The final value of each atom is its intrinsic
    // state plus its summed perturbations.
    const double* dist = RDKit::MolOps::getDistanceMat(mol, false, false, true);
    std::vector<double> accum(n, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = i + 1; j < n; ++j) {
            double p = dist[i * n + j] + 1.0;
            if (p < 1e6) {
                double tmp = (is[i] - is[j]) / (p * p);
                accum[i] += tmp;
                accum[j] -= tmp;
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) accum[i] += is[i];
    return accum;
}

double balaban_j(const RDKit::ROMol& mol) {
    const unsigned n = mol.getNumAtoms();
    // Row sums s[i] come from the bond-order-weighted distance matrix, and mu = q − n + 1 is the
    // ring count. J = q/(mu+1)·Σ 1/√(si·sj) over bonds. For propane's carbons with single bonds: s
    // = 3, 2, 3, mu = 0, J = 2·2/√6 ≈ 1.633. When mu + 1 is 0, for example two unbonded atoms (q =
    // 0, n = 2), the result is 0.
    const double* dist = RDKit::MolOps::getDistanceMat(mol, true, false, true, "Balaban");
    std::vector<double> s(n, 0.0);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) s[i] += dist[i * n + j];
    const double q = mol.getNumBonds();
    const double mu = q - n + 1;
    double sum = 0.0;
    for (const auto* bond : mol.bonds()) {
        sum += 1.0 / std::sqrt(s[bond->getBeginAtomIdx()] * s[bond->getEndAtomIdx()]);
    }
    return mu + 1 != 0 ? q / (mu + 1) * sum : 0.0;
}

// Names are numbered from 1, so index 0 becomes e.g. "PEOE_VSA1".
void add_binned(Rows& rows, const std::string& prefix, const std::vector<double>& values) {
    for (size_t i = 0; i < values.size(); ++i) rows.emplace_back(prefix + std::to_string(i + 1), values[i]);
}

// Each entry computes one or more named values; a throwing entry is skipped whole.
void compute_2d(const RDKit::ROMol& mol, Rows& rows) {
    namespace D = RDKit::Descriptors;
    // one() swallows any exception and simply omits that row. many() fills a private buffer first,
    // so a group that throws partway adds none of its values.
    auto one = [&](const char* name, const std::function<double()>& f) {
        try {
            rows.emplace_back(name, f());
        } catch (...) {
        }
    };
    auto many = [&](const std::function<void(Rows&)>& f) {
        Rows part;
        try {
            f(part);
        } catch (...) {
            return;
        }
        rows.insert(rows.end(), part.begin(), part.end());
    };

    // The abs maximum starts at 0 and the abs minimum at |e[0]|, so both cover every atom. A
    // molecule with no atoms yields no E-state rows.
    many([&](Rows& r) {
        auto e = estate_indices(mol);
        if (e.empty()) return;
        double mx = *std::max_element(e.begin(), e.end()), mn = *std::min_element(e.begin(), e.end());
        double amx = 0, amn = std::abs(e[0]);
        for (double v : e) {
            amx = std::max(amx, std::abs(v));
            amn = std::min(amn, std::abs(v));
        }
        r.emplace_back("MaxEStateIndex", mx);
        r.emplace_back("MinEStateIndex", mn);
        r.emplace_back("MaxAbsEStateIndex", amx);
        r.emplace_back("MinAbsEStateIndex", amn);
    });
    one("MolWt", [&] { return D::calcAMW(mol); });
    one("HeavyAtomMolWt", [&] { return D::calcAMW(mol, true); });
    one("ExactMolWt", [&] { return D::calcExactMW(mol); });
    // Per atom: outer electrons − formal charge + total H count, including implicit hydrogens. A
    // neutral carbon with four implicit H (methane) gives 4 − 0 + 4 = 8.
    one("NumValenceElectrons", [&] {
        const auto* table = RDKit::PeriodicTable::getTable();
        double total = 0;
        for (const auto* a : mol.atoms())
            total += table->getNouterElecs(a->getAtomicNum()) - a->getFormalCharge() + static_cast<double>(a->getTotalNumHs());
        return total;
    });
    one("NumRadicalElectrons", [&] {
        double total = 0;
        for (const auto* a : mol.atoms()) total += a->getNumRadicalElectrons();
        return total;
    });
    // Charges go onto a copy so the input keeps no charge properties. The bounds are seeded at
    // ±500 so the first atom replaces them. The abs rows compare only the two extremes: with min
    // −0.4 and max 0.1, MaxAbs is 0.4 and MinAbs is 0.1.
    many([&](Rows& r) {
        RDKit::ROMol copy(mol);
        RDKit::computeGasteigerCharges(copy, 12, false);
        double mn = 500.0, mx = -500.0;
        for (const auto* a : copy.atoms()) {
            double c = a->getProp<double>(RDKit::common_properties::_GasteigerCharge);
            mn = std::min(c, mn);
            mx = std::max(c, mx);
        }
        r.emplace_back("MaxPartialCharge", mx);
        r.emplace_back("MinPartialCharge", mn);
        r.emplace_back("MaxAbsPartialCharge", std::max(std::abs(mn), std::abs(mx)));
        r.emplace_back("MinAbsPartialCharge", std::min(std::abs(mn), std::abs(mx)));
    });
    // The lambda captures radius by reference, which works because one() calls it at once. Density
    // is the count of distinct non-zero Morgan identifiers divided by heavy atoms, or 0 with no
    // heavy atoms.
    for (unsigned radius = 1; radius <= 3; ++radius) {
        std::string name = "FpDensityMorgan" + std::to_string(radius);
        one(name.c_str(), [&] {
            std::unique_ptr<RDKit::SparseIntVect<std::uint32_t>> fp(RDKit::MorganFingerprints::getFingerprint(mol, radius));
            unsigned heavy = mol.getNumHeavyAtoms();
            return heavy == 0 ? 0.0 : static_cast<double>(fp->getNonzeroElements().size()) / heavy;
        });
    }
    // BCUT values are named by position, and at most eight are emitted.
    many([&](Rows& r) {
        auto b = D::BCUT2D(mol);
        const char* names[] = {"BCUT2D_MWHI",   "BCUT2D_MWLOW",   "BCUT2D_CHGHI", "BCUT2D_CHGLO",
                               "BCUT2D_LOGPHI", "BCUT2D_LOGPLOW", "BCUT2D_MRHI",  "BCUT2D_MRLOW"};
        for (size_t i = 0; i < b.size() && i < 8; ++i) r.emplace_back(names[i], b[i]);
    });
    one("BalabanJ", [&] { return balaban_j(mol); });
    // Chi0 sums 1/√degree over atoms with bonds, and Chi1 sums 1/√(di·dj) over bonds. For
    // propane's carbons: Chi0 = 1 + 1 + 0.707 = 2.707 and Chi1 = 2·0.707 = 1.414.
    one("Chi0", [&] {
        double s = 0;
        for (const auto* a : mol.atoms())
            if (a->getDegree() > 0) s += std::sqrt(1.0 / a->getDegree());
        return s;
    });
    one("Chi1", [&] {
        double s = 0;
        for (const auto* b : mol.bonds()) {
            double c = static_cast<double>(b->getBeginAtom()->getDegree()) * b->getEndAtom()->getDegree();
            if (c != 0) s += std::sqrt(1.0 / c);
        }
        return s;
    });
    one("Chi0n", [&] { return D::calcChi0n(mol); });
    one("Chi0v", [&] { return D::calcChi0v(mol); });
    one("Chi1n", [&] { return D::calcChi1n(mol); });
    one("Chi1v", [&] { return D::calcChi1v(mol); });
    one("Chi2n", [&] { return D::calcChi2n(mol); });
    one("Chi2v", [&] { return D::calcChi2v(mol); });
    one("Chi3n", [&] { return D::calcChi3n(mol); });
    one("Chi3v", [&] { return D::calcChi3v(mol); });
    one("Chi4n", [&] { return D::calcChi4n(mol); });
    one("Chi4v", [&] { return D::calcChi4v(mol); });
    one("HallKierAlpha", [&] { return D::calcHallKierAlpha(mol); });
    one("Kappa1", [&] { return D::calcKappa1(mol); });
    one("Kappa2", [&] { return D::calcKappa2(mol); });
    one("Kappa3", [&] { return D::calcKappa3(mol); });
    one("LabuteASA", [&] { return D::calcLabuteASA(mol); });
    many([&](Rows& r) { add_binned(r, "PEOE_VSA", D::calcPEOE_VSA(mol)); });
    many([&](Rows& r) { add_binned(r, "SMR_VSA", D::calcSMR_VSA(mol)); });
    many([&](Rows& r) { add_binned(r, "SlogP_VSA", D::calcSlogP_VSA(mol)); });
    one("TPSA", [&] { return D::calcTPSA(mol); });
    // upper_bound returns the number of edges at or below the value, so a value equal to an edge
    // falls into the upper bin. Ten E-state edges give 11 EState_VSA bins, and nine VSA edges give
    // 10 VSA_EState bins. An atom with E-state 0.5 lands at index 2 (first edge above it is
    // 0.717), adding its Labute contribution to EState_VSA3. VSA_EState instead sums E-states by
    // the bin of the atom's surface contribution.
    many([&](Rows& r) {
        // Bins of RDKit's EState/VSA descriptors.
        static const std::vector<double> estate_bins = {-0.390, 0.290, 0.717, 1.165, 1.540, 1.807, 2.05, 4.69, 9.17, 15.0};
        static const std::vector<double> vsa_bins = {4.78, 5.00, 5.410, 5.740, 6.00, 6.07, 6.45, 7.00, 11.0};
        auto estate = estate_indices(mol);
        std::vector<double> vi(mol.getNumAtoms(), 0.0);
        double h = 0;
        D::getLabuteAtomContribs(mol, vi, h, true, true);
        std::vector<double> estate_vsa(estate_bins.size() + 1, 0.0), vsa_estate(vsa_bins.size() + 1, 0.0);
        for (size_t i = 0; i < estate.size() && i < vi.size(); ++i) {
            auto b1 = std::upper_bound(estate_bins.begin(), estate_bins.end(), estate[i]) - estate_bins.begin();
            estate_vsa[static_cast<size_t>(b1)] += vi[i];
            auto b2 = std::upper_bound(vsa_bins.begin(), vsa_bins.end(), vi[i]) - vsa_bins.begin();
            vsa_estate[static_cast<size_t>(b2)] += estate[i];
        }
        add_binned(r, "EState_VSA", estate_vsa);
        add_binned(r, "VSA_EState", vsa_estate);
    });
    one("FractionCSP3", [&] { return D::calcFractionCSP3(mol); });
    one("HeavyAtomCount", [&] { return static_cast<double>(mol.getNumHeavyAtoms()); });
    one("NHOHCount", [&] { return static_cast<double>(D::calcLipinskiHBD(mol)); });
    one("NOCount", [&] { return static_cast<double>(D::calcLipinskiHBA(mol)); });
    one("NumAliphaticCarbocycles", [&] { return static_cast<double>(D::calcNumAliphaticCarbocycles(mol)); });
    one("NumAliphaticHeterocycles", [&] { return static_cast<double>(D::calcNumAliphaticHeterocycles(mol)); });
    one("NumAliphaticRings", [&] { return static_cast<double>(D::calcNumAliphaticRings(mol)); });
    one("NumAromaticCarbocycles", [&] { return static_cast<double>(D::calcNumAromaticCarbocycles(mol)); });
    one("NumAromaticHeterocycles", [&] { return static_cast<double>(D::calcNumAromaticHeterocycles(mol)); });
    one("NumAromaticRings", [&] { return static_cast<double>(D::calcNumAromaticRings(mol)); });
    one("NumHAcceptors", [&] { return static_cast<double>(D::calcNumHBA(mol)); });
    one("NumHDonors", [&] { return static_cast<double>(D::calcNumHBD(mol)); });
    one("NumHeteroatoms", [&] { return static_cast<double>(D::calcNumHeteroatoms(mol)); });
    one("NumRotatableBonds", [&] { return static_cast<double>(D::calcNumRotatableBonds(mol)); });
    one("NumSaturatedCarbocycles", [&] { return static_cast<double>(D::calcNumSaturatedCarbocycles(mol)); });
    one("NumSaturatedHeterocycles", [&] { return static_cast<double>(D::calcNumSaturatedHeterocycles(mol)); });
    one("NumSaturatedRings", [&] { return static_cast<double>(D::calcNumSaturatedRings(mol)); });
    one("RingCount", [&] { return static_cast<double>(D::calcNumRings(mol)); });
    one("MolLogP", [&] { return D::calcClogP(mol); });
    one("MolMR", [&] { return D::calcMR(mol); });
    // Each fragment value is the number of unique substructure matches, capped at 1000.
    for (const auto& frag : fragments()) {
        one(frag.name.c_str(), [&] {
            RDKit::SubstructMatchParameters params;
            params.uniquify = true;
            params.maxMatches = 1000;
            return static_cast<double>(RDKit::SubstructMatch(mol, *frag.pattern, params).size());
        });
    }
}

// AllChem.ComputeMolVolume: occupied voxels of a 0.2 Å grid around the canonicalised conformer.
double molecular_volume(const RDKit::ROMol& mol) {
    // Canonicalising moves and rotates the conformer, so it works on a copy. The box from
    // computeConfBox is padded by 2.0, and the grid adds another 2 Å per side. Only voxels whose
    // encoded value is 3 are counted. Each voxel is 0.2³ = 0.008 Å³, so 12,500 such voxels give
    // 100 Å³.
    RDKit::ROMol copy(mol);
    auto& conf = copy.getConformer();
    MolTransforms::canonicalizeConformer(conf, nullptr, false, false);
    RDGeom::Point3D lo, hi;
    RDKit::MolShapes::computeConfBox(conf, lo, hi, nullptr, 2.0);
    const double margin = 2.0, spacing = 0.2;
    RDGeom::UniformGrid3D grid(hi.x - lo.x + 2 * margin, hi.y - lo.y + 2 * margin, hi.z - lo.z + 2 * margin, spacing);
    RDKit::MolShapes::EncodeShape(copy, grid, conf.getId(), nullptr, 1.0, 0.25, -1, false);
    const auto* occupancy = grid.getOccupancyVect();
    size_t count = 0;
    for (unsigned i = 0; i < occupancy->getLength(); ++i)
        if ((*occupancy)[i] == 3) ++count;
    return spacing * spacing * spacing * static_cast<double>(count);
}

}  // namespace

// Works on a sanitised copy. If sanitising throws, only a non-strict property cache update is done
// so valence-dependent calls can still run. 2D descriptors use the hydrogen-free form, while 3D
// shape and charge values use the form with hydrogens. Non-finite 2D and 3D values are dropped
// before output.
Json calculate_rdkit_qsar_qspr_descriptors(const RDKit::ROMol& mol) {
    struct Row {
        std::string name;
        double value;
        const char* category;
    };
    std::vector<Row> rows;

    RDKit::RWMol form3d(mol);
    try {
        RDKit::MolOps::sanitizeMol(form3d);
    } catch (...) {
        form3d.updatePropertyCache(false);
    }
    std::unique_ptr<RDKit::ROMol> form2d;
    try {
        // The cast picks the removeHs overload that returns a new molecule instead of editing
        // form3d in place. If that throws, an unchanged copy is used.
        form2d.reset(RDKit::MolOps::removeHs(static_cast<const RDKit::ROMol&>(form3d)));
    } catch (...) {
        form2d = std::make_unique<RDKit::ROMol>(form3d);
    }

    Rows r2d;
    compute_2d(*form2d, r2d);
    for (auto& [name, value] : r2d)
        if (finite(value)) rows.push_back({name, value, "RDKit 2D"});

    if (form3d.getNumConformers() > 0) {
        namespace D = RDKit::Descriptors;
        // Shape values need a conformer. They use the default one (-1), weight by atomic masses
        // and force recomputation; spherocityIndex takes no mass flag.
        const std::pair<const char*, std::function<double()>> shape[] = {
            {"Asphericity", [&] { return D::asphericity(form3d, -1, true, true); }},
            {"Eccentricity", [&] { return D::eccentricity(form3d, -1, true, true); }},
            {"InertialShapeFactor", [&] { return D::inertialShapeFactor(form3d, -1, true, true); }},
            {"NPR1", [&] { return D::NPR1(form3d, -1, true, true); }},
            {"NPR2", [&] { return D::NPR2(form3d, -1, true, true); }},
            {"PMI1", [&] { return D::PMI1(form3d, -1, true, true); }},
            {"PMI2", [&] { return D::PMI2(form3d, -1, true, true); }},
            {"PMI3", [&] { return D::PMI3(form3d, -1, true, true); }},
            {"RadiusOfGyration", [&] { return D::radiusOfGyration(form3d, -1, true, true); }},
            {"SpherocityIndex", [&] { return D::spherocityIndex(form3d, -1, true); }},
            {"MolecularVolume_A3", [&] { return molecular_volume(form3d); }},
        };
        for (const auto& [name, f] : shape) {
            try {
                double v = f();
                if (finite(v)) rows.push_back({name, v, "RDKit 3D"});
            } catch (...) {
            }
        }
    }

    // Only atoms with a finite charge property contribute, and the mean divides by their count.
    // With no such atoms, or if any call throws, no charge rows are added.
    try {
        RDKit::ROMol copy(form3d);
        RDKit::computeGasteigerCharges(copy, 12, false);
        std::vector<double> charges;
        for (const auto* a : copy.atoms()) {
            double c;
            if (a->getPropIfPresent(RDKit::common_properties::_GasteigerCharge, c) && finite(c)) charges.push_back(c);
        }
        if (!charges.empty()) {
            double sum = 0, abs_sum = 0;
            for (double c : charges) {
                sum += c;
                abs_sum += std::abs(c);
            }
            rows.push_back({"GasteigerCharge_Min", *std::min_element(charges.begin(), charges.end()), "Partial charge"});
            rows.push_back({"GasteigerCharge_Max", *std::max_element(charges.begin(), charges.end()), "Partial charge"});
            rows.push_back({"GasteigerCharge_Mean", sum / static_cast<double>(charges.size()), "Partial charge"});
            rows.push_back({"GasteigerCharge_AbsSum", abs_sum, "Partial charge"});
        }
    } catch (...) {
    }

    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // The comparison ignores case. A stable sort keeps names that compare equal in insertion order
    // (2D, then 3D, then charge).
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return lower(a.name) < lower(b.name); });
    Json out = Json::array();
    for (const auto& row : rows) out.push_back({{"Descriptor", row.name}, {"Value", row.value}, {"Category", row.category}});
    return out;
}

// ------------------------------------------------------- result descriptors

namespace {

// Accepts numbers, booleans (1 or 0) and numeric strings. A string must parse completely, with
// leading and trailing whitespace allowed: " -5.2 " gives −5.2, while "5.2 eV" gives nullopt.
// "inf" or "nan" parse but are rejected by the finite check, as are missing keys and non-object
// records.
std::optional<double> finite_number(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    double v;
    if (it->is_number()) {
        v = it->get<double>();
    } else if (it->is_boolean()) {
        v = it->get<bool>() ? 1.0 : 0.0;
    } else if (it->is_string()) {
        try {
            size_t used = 0;
            std::string s = it->get<std::string>();
            v = std::stod(s, &used);
            while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used]))) ++used;
            if (used != s.size()) return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

bool is_mopac_hof(const Json& result) {
    return result.is_object() && result.contains("energy_kind") && result["energy_kind"].is_string() &&
           result["energy_kind"].get<std::string>() == "mopac_heat_of_formation";
}

}  // namespace

// Appends to a copy of rows, starting empty when rows is not an array. add() skips absent or
// non-finite values. MOPAC results report heat of formation in kcal/mol and kJ/mol in place of a
// total energy. The gap row uses the stored gap_ev, not LUMO − HOMO.
Json add_zv_qsar_descriptors(const Json& rows, const Json& result) {
    Json out = rows.is_array() ? rows : Json::array();
    auto add = [&](const char* name, std::optional<double> v, const char* category) {
        if (v && std::isfinite(*v)) out.push_back({{"Descriptor", name}, {"Value", *v}, {"Category", category}});
    };
    if (is_mopac_hof(result)) {
        auto hof = finite_number(result, "mopac_heat_of_formation_kcal_mol");
        add("MOPAC_HeatOfFormation_kcal_mol", hof, "MOPAC thermochemistry");
        add("MOPAC_HeatOfFormation_kJ_mol", hof ? std::optional<double>(*hof * KCAL_TO_KJ) : std::nullopt,
            "MOPAC thermochemistry");
    } else {
        add("ZV_TotalEnergy_Hartree", finite_number(result, "energy_final_h"), "ZV");
    }
    auto homo = finite_number(result, "homo_ev");
    auto lumo = finite_number(result, "lumo_ev");
    add("ZV_HOMO_eV", homo, "ZV");
    add("ZV_LUMO_eV", lumo, "ZV");
    add("ZV_HOMO_LUMO_Gap_eV", finite_number(result, "gap_ev"), "ZV");
    add("ZV_Dipole_X_D", finite_number(result, "dipole_x_d"), "ZV");
    add("ZV_Dipole_Y_D", finite_number(result, "dipole_y_d"), "ZV");
    add("ZV_Dipole_Z_D", finite_number(result, "dipole_z_d"), "ZV");
    add("ZV_Dipole_Magnitude_D", finite_number(result, "dipole_total_d"), "ZV");
    // Koopmans estimates: IP = −HOMO and EA = −LUMO. With HOMO −6 and LUMO −1: IP 6, EA 1, χ 3.5,
    // μ −3.5, η 2.5, softness 1/(2·2.5) = 0.2, electrophilicity 12.25/5 = 2.45.
    if (homo && lumo) {
        const char* cat = "ZV / conceptual DFT";
        double ip = -*homo, ea = -*lumo;
        double chi = (ip + ea) / 2, mu = -chi, eta = (ip - ea) / 2;
        add("Koopmans_IonizationPotential_eV", ip, cat);
        add("Koopmans_ElectronAffinity_eV", ea, cat);
        add("Electronegativity_eV", chi, cat);
        add("ChemicalPotential_eV", mu, cat);
        add("GlobalHardness_eV", eta, cat);
        // Softness and electrophilicity divide by η, so they are omitted when HOMO and LUMO are
        // effectively equal.
        if (std::abs(eta) > 1e-12) {
            add("GlobalSoftness_1_per_eV", 1.0 / (2 * eta), cat);
            add("ElectrophilicityIndex_eV", mu * mu / (2 * eta), cat);
        }
    }
    // MEP rows are added only when mep_stats is an object.
    if (result.is_object() && result.contains("mep_stats") && result["mep_stats"].is_object()) {
        const Json& mep = result["mep_stats"];
        add("MEP_Min_au", finite_number(mep, "min"), "ZV grid");
        add("MEP_Max_au", finite_number(mep, "max"), "ZV grid");
        add("MEP_Mean_au", finite_number(mep, "mean"), "ZV grid");
    }
    return out;
}

// ------------------------------------------------------------ combined rows

namespace {

// The keys Jenis, Parameter, Nilai, Satuan and Detail form the column set of every combined row.
Json combined(const std::string& kind, const std::string& parameter, double value, const std::string& unit,
              const std::string& detail) {
    Json row = Json::object();
    row["Jenis"] = kind;
    row["Parameter"] = parameter;
    row["Nilai"] = value;
    row["Satuan"] = unit;
    row["Detail"] = detail;
    return row;
}

// Returns a reference to a shared static empty array when the key is missing or not an array, so
// callers can loop without checks.
const Json& list_of(const Json& result, const char* key) {
    static const Json empty = Json::array();
    if (!result.is_object()) return empty;
    auto it = result.find(key);
    return it != result.end() && it->is_array() ? *it : empty;
}

// A missing key yields the literal text "None".
std::string str_of(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? std::string("None") : json_str(*it);
}

// Yields NaN when json_number finds no value, so the row is still emitted.
double num_or_nan(const Json& row, const char* key) {
    auto v = json_number(row, key);
    return v ? *v : std::nan("");
}

}  // namespace

// Emits rows in a fixed order: bonds, angles, dihedrals, thermochemistry or total energy,
// optimisation ΔE, step energies, orbitals. It reads the geometry tables stored in result, so they
// must be written first.
Json build_optimization_geometry_energy_rows(const Json& result) {
    Json rows = Json::array();
    for (const auto& b : list_of(result, "bond_lengths")) {
        if (!b.is_object()) continue;
        bool aromatic = b.contains("Aromatik") && b["Aromatik"].is_boolean() && b["Aromatik"].get<bool>();
        auto order = json_number(b, "Orde ikatan");
        // The parameter joins the 1-based atom numbers, as in "1-2". The detail joins element
        // symbols, bond order and aromatic flag, taking the raw text of "Orde ikatan" when it is
        // not numeric.
        rows.push_back(combined("Bond", str_of(b, "Atom 1") + "-" + str_of(b, "Atom 2"), num_or_nan(b, "Panjang (Å)"),
                                "Å",
                                str_of(b, "Unsur 1") + "-" + str_of(b, "Unsur 2") +
                                    "; order=" + (order ? float_repr(*order) : str_of(b, "Orde ikatan")) +
                                    "; aromatic=" + (aromatic ? "True" : "False")));
    }
    for (const auto& a : list_of(result, "bond_angles")) {
        if (!a.is_object()) continue;
        rows.push_back(combined("Angle", str_of(a, "Atom 1") + "-" + str_of(a, "Atom 2 (pusat)") + "-" + str_of(a, "Atom 3"),
                                num_or_nan(a, "Sudut (deg)"), "deg",
                                str_of(a, "Unsur 1") + "-" + str_of(a, "Unsur 2") + "-" + str_of(a, "Unsur 3")));
    }
    for (const auto& d : list_of(result, "dihedral_angles")) {
        if (!d.is_object()) continue;
        rows.push_back(combined(
            "Dihedral",
            str_of(d, "Atom 1") + "-" + str_of(d, "Atom 2") + "-" + str_of(d, "Atom 3") + "-" + str_of(d, "Atom 4"),
            num_or_nan(d, "Dihedral (deg)"), "deg",
            str_of(d, "Unsur 1") + "-" + str_of(d, "Unsur 2") + "-" + str_of(d, "Unsur 3") + "-" + str_of(d, "Unsur 4")));
    }

    // For MOPAC heat-of-formation results, the thermochemistry rows replace all total-energy rows.
    static const std::pair<const char*, const char*> units[] = {
        {"hartree", "Eh"}, {"ev", "eV"}, {"kj_mol", "kJ/mol"}, {"kcal_mol", "kcal/mol"}, {"cm-1", "cm-1"}};
    auto hof = is_mopac_hof(result) ? json_number(result, "mopac_heat_of_formation_kcal_mol") : std::nullopt;
    if (hof) {
        rows.push_back(combined("Thermochemistry", "Final heat of formation", *hof, "kcal/mol",
                                "MOPAC FINAL HEAT OF FORMATION; bukan total electronic energy"));
        rows.push_back(combined("Thermochemistry", "Final heat of formation", *hof * KCAL_TO_KJ, "kJ/mol",
                                "Konversi dari MOPAC FINAL HEAT OF FORMATION"));
    } else if (result.is_object() && result.contains("energy") && result["energy"].is_object()) {
        for (const auto& [key, unit] : units) {
            if (auto v = json_number(result["energy"], key))
                rows.push_back(combined("Energy", std::string("Total energy (") + key + ")", *v, unit, "Final electronic energy"));
        }
    }
    if (result.is_object() && result.contains("delta_energy") && result["delta_energy"].is_object()) {
        // Only the first four units are read, so ΔE never gets a cm-1 row.
        for (size_t i = 0; i < 4; ++i) {
            auto [key, unit] = units[i];
            if (auto v = json_number(result["delta_energy"], key))
                rows.push_back(combined("Energy", std::string("Optimization ΔE (") + key + ")", *v, unit, "E_final - E_initial"));
        }
    }
    static const std::pair<const char*, const char*> step_units[] = {
        {"Energy (Eh)", "Eh"}, {"Energy (eV)", "eV"}, {"Energy (kJ/mol)", "kJ/mol"}, {"Energy (kcal/mol)", "kcal/mol"}};
    // Each optimiser step adds one row per energy unit it contains, up to four.
    for (const auto& step : list_of(result, "optimization_energy_history")) {
        if (!step.is_object()) continue;
        for (const auto& [key, unit] : step_units) {
            if (auto v = json_number(step, key))
                rows.push_back(combined("Optimization step energy", "Step " + str_of(step, "Step"), *v, unit,
                                        "Energy recorded by geometry optimizer callback"));
        }
    }
    for (const auto& orb : list_of(result, "orbitals")) {
        if (!orb.is_object()) continue;
        if (auto v = json_number(orb, "Energi (eV)"))
            rows.push_back(combined("Orbital energy", "MO " + str_of(orb, "Spin") + " " + str_of(orb, "MO"), *v, "eV",
                                    "Occupancy=" + str_of(orb, "Occupancy")));
    }
    return rows;
}

// ---------------------------------------------------------------- enrichment

Json& enrich_result_common(Json& result) {
    // Non-object results come back untouched. Default fields are added only when missing, so
    // existing values survive. addon_meta reports "not_requested" when the addon is absent, not a
    // string, or "None".
    if (!result.is_object()) return result;
    if (!result.contains("addon_meta")) {
        std::string addon = result.contains("addon") && result["addon"].is_string() ? result["addon"].get<std::string>() : "None";
        result["addon_meta"] = {{"name", addon}, {"status", addon == "None" ? "not_requested" : "backend_not_implemented"}};
    }
    if (!result.contains("addon_results")) result["addon_results"] = Json::array();
    if (!result.contains("thermochemistry")) result["thermochemistry"] = Json::array();
    if (!result.contains("cube_files")) result["cube_files"] = Json::object();
    if (!result.contains("mep_stats")) result["mep_stats"] = Json::object();

    if (!result.contains("mol") || !result["mol"].is_string()) return result;
    std::unique_ptr<RDKit::RWMol> mol;
    try {
        // Parsed without sanitising or removing hydrogens, so explicit H atoms and coordinates are
        // kept. A parse failure or null molecule returns the result with only the defaults filled
        // in.
        mol.reset(RDKit::MolBlockToMol(result["mol"].get<std::string>(), false, false));
    } catch (...) {
        return result;
    }
    if (!mol) return result;

    try {
        // A non-strict property cache gives implicit-H counts to later code without enforcing
        // valence rules.
        mol->updatePropertyCache(false);
        GeometryTables tables = calculate_geometry_tables(*mol);
        // The geometry tables are stored before build_optimization_geometry_energy_rows runs,
        // because it reads them from result.
        result["bond_lengths"] = std::move(tables.bonds);
        result["bond_angles"] = std::move(tables.angles);
        result["dihedral_angles"] = std::move(tables.dihedrals);
        result["qsar_qspr_descriptors"] = add_zv_qsar_descriptors(calculate_rdkit_qsar_qspr_descriptors(*mol), result);
        result["optimization_geometry_energies"] = build_optimization_geometry_energy_rows(result);
    } catch (const std::exception& e) {
        if (!result.contains("analysis_warnings") || !result["analysis_warnings"].is_array())
            result["analysis_warnings"] = Json::array();
        result["analysis_warnings"].push_back(std::string("Analisis geometri/QSAR gagal: ") + e.what());
    }
    return result;
}

}  // namespace bx
