// Tables from the helper's arrays: frontier record, orbitals, Mulliken,
// coordinates, optimisation history, frequencies, UV-Vis and NMR rows.
#include "engines/pyscf/pyscf.h"

#include "core/catalogs.h"
#include "core/errors.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bx {
namespace {

// √(Eh/(Bohr²·u)) in cm-1 (CODATA 2018).
constexpr double AU_FREQ_TO_CM1 = 5140.487143715828;

// Unrestricted sets read two channels, α then β. Restricted sets read one, R. The label count also
// caps how many energy channels callers read.
std::vector<std::string> channel_labels(const OrbitalSet& o) {
    if (o.unrestricted) return {"α", "β"};
    return {"R"};
}

// Flattens nested arrays depth-first in row-major order. Any non-number element throws the Hessian
// message, even when called for NMR tensors.
void flatten(const Json& value, std::vector<double>& out) {
    if (value.is_array()) {
        for (const auto& v : value) flatten(v, out);
    } else if (value.is_number()) {
        out.push_back(value.get<double>());
    } else {
        throw Error("Hessian tidak valid: elemen bukan angka.");
    }
}

// Follows the first element at each level, so a 2×2×3×3 nesting gives {2,2,3,3}. Ragged rows are
// not detected here. An empty array ends the descent.
std::vector<size_t> shape_of(const Json& value) {
    std::vector<size_t> shape;
    const Json* v = &value;
    while (v->is_array()) {
        shape.push_back(v->size());
        if (v->empty()) break;
        v = &(*v)[0];
    }
    return shape;
}

}  // namespace

// Scans every channel together, so the HOMO and LUMO may come from different spins. Occupancy
// above 0 counts as occupied and exactly 0 as empty; negative entries are ignored. Strict
// comparisons keep the first orbital found on ties. Labels are the channel plus a 1-based index,
// e.g. "α2". Example: HOMO −0.3 Eh and LUMO 0.1 Eh give a 0.4 Eh gap, reported in eV.
Json calculate_frontier_orbitals(const OrbitalSet& o) {
    auto labels = channel_labels(o);
    struct Pick {
        double e;
        std::string label;
    };
    std::optional<Pick> homo, lumo;
    for (size_t c = 0; c < o.energy.size() && c < labels.size(); ++c) {
        const auto& e = o.energy[c];
        const auto& occ = o.occupancy[c];
        for (size_t i = 0; i < e.size() && i < occ.size(); ++i) {
            std::string label = labels[c] + std::to_string(i + 1);
            if (occ[i] > 0) {
                if (!homo || e[i] > homo->e) homo = Pick{e[i], label};
            } else if (occ[i] == 0) {
                if (!lumo || e[i] < lumo->e) lumo = Pick{e[i], label};
            }
        }
    }
    Json r;
    // If either orbital is missing, all five keys are null, so callers always see the same keys.
    if (!homo || !lumo) {
        for (const char* k : {"homo_index", "lumo_index", "homo_ev", "lumo_ev", "gap_ev"}) r[k] = nullptr;
        return r;
    }
    r["homo_index"] = homo->label;
    r["lumo_index"] = lumo->label;
    r["homo_ev"] = homo->e * HARTREE_TO_EV;
    r["lumo_ev"] = lumo->e * HARTREE_TO_EV;
    r["gap_ev"] = (lumo->e - homo->e) * HARTREE_TO_EV;
    return r;
}

// Builds one row per orbital per channel. A missing occupancy entry reads as 0.0, and energies are
// converted from Eh to eV.
Json orbital_dataframe(const OrbitalSet& o) {
    auto labels = channel_labels(o);
    Json rows = Json::array();
    for (size_t c = 0; c < o.energy.size() && c < labels.size(); ++c) {
        for (size_t i = 0; i < o.energy[c].size(); ++i) {
            Json row;
            row["Spin"] = labels[c];
            row["MO"] = i + 1;
            row["Occupancy"] = i < o.occupancy[c].size() ? o.occupancy[c][i] : 0.0;
            row["Energi (eV)"] = o.energy[c][i] * HARTREE_TO_EV;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// No charges gives an empty table. Rows stop at the shorter of charges and symbols.
Json mulliken_dataframe(const std::vector<std::string>& symbols, const std::optional<std::vector<double>>& charges) {
    Json rows = Json::array();
    if (!charges) return rows;
    for (size_t i = 0; i < charges->size() && i < symbols.size(); ++i) {
        Json row;
        row["Atom"] = i + 1;
        row["Unsur"] = symbols[i];
        row["Muatan Mulliken (e)"] = (*charges)[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// One row per coordinate. A missing symbol becomes an empty string.
Json coordinate_rows(const std::vector<std::string>& symbols, const std::vector<std::array<double, 3>>& coords) {
    Json rows = Json::array();
    for (size_t i = 0; i < coords.size(); ++i) {
        Json row;
        row["Atom"] = i + 1;
        row["Unsur"] = i < symbols.size() ? symbols[i] : std::string();
        row["X (Å)"] = coords[i][0];
        row["Y (Å)"] = coords[i][1];
        row["Z (Å)"] = coords[i][2];
        rows.push_back(std::move(row));
    }
    return rows;
}

// A step without an energy keeps its row, with null in every unit column, so step numbers still
// match positions in the history.
Json energy_history_rows(const std::vector<std::optional<double>>& energies) {
    Json rows = Json::array();
    for (size_t i = 0; i < energies.size(); ++i) {
        const auto& e = energies[i];
        Json row;
        row["Step"] = i + 1;
        row["Energy (Eh)"] = e ? Json(*e) : Json();
        row["Energy (eV)"] = e ? Json(*e * HARTREE_TO_EV) : Json();
        row["Energy (kJ/mol)"] = e ? Json(*e * HARTREE_TO_KJ_MOL) : Json();
        row["Energy (kcal/mol)"] = e ? Json(*e * HARTREE_TO_KCAL_MOL) : Json();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Mass-weights and diagonalises the Hessian, drops rigid-body modes and converts the rest to cm-1.
// By the constant's units, the Hessian is in Eh/Bohr² and masses in u. coords are read only for
// the linearity test when there are three or more atoms.
Json hessian_to_frequencies(const Json& hessian, const std::vector<double>& masses,
                            const std::vector<std::array<double, 3>>& coords) {
    const size_t natm = masses.size();
    const size_t n3 = 3 * natm;
    std::vector<double> flat;
    flatten(hessian, flat);
    // Only the total count is checked: two atoms need 36 numbers in any nesting.
    if (flat.size() != n3 * n3) throw Error("Hessian tidak valid: ukuran tidak cocok dengan jumlah atom.");
    Eigen::MatrixXd h(n3, n3);
    auto shape = shape_of(hessian);
    // A natm×natm×3×3 shape is read as per-atom-pair blocks; anything else is read as flat
    // row-major 3N×3N. Example with natm=2, i=1, j=0, a=2, b=1: flat index ((1·2+0)·3+2)·3+1 = 25
    // lands at row 5, column 1.
    bool pair_layout = shape == std::vector<size_t>{natm, natm, 3, 3};
    for (size_t i = 0; i < natm; ++i)
        for (size_t j = 0; j < natm; ++j)
            for (size_t a = 0; a < 3; ++a)
                for (size_t b = 0; b < 3; ++b) {
                    size_t row = 3 * i + a, col = 3 * j + b;
                    h(row, col) = pair_layout ? flat[((i * natm + j) * 3 + a) * 3 + b] : flat[row * n3 + col];
                }
    // Averaging with the transpose removes small asymmetry; the self-adjoint solver reads only one
    // triangle.
    h = (h + h.transpose()).eval() / 2.0;
    for (size_t r = 0; r < n3; ++r)
        for (size_t c = 0; c < n3; ++c) h(r, c) /= std::sqrt(masses[r / 3] * masses[c / 3]);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(h, Eigen::EigenvaluesOnly);
    Eigen::VectorXd eig = solver.eigenvalues();  // ascending

    // 1 atom drops 3 translations, and 2 atoms are always linear and drop 5. Larger molecules drop
    // 6 unless the inertia test below finds them linear.
    size_t remove = 6;
    if (natm == 1) remove = 3;
    else if (natm == 2) remove = 5;
    else {
        double total = 0;
        Eigen::Vector3d com = Eigen::Vector3d::Zero();
        for (size_t i = 0; i < natm; ++i) {
            total += masses[i];
            com += masses[i] * Eigen::Vector3d(coords[i][0], coords[i][1], coords[i][2]);
        }
        com /= total;
        Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();
        for (size_t i = 0; i < natm; ++i) {
            Eigen::Vector3d r = Eigen::Vector3d(coords[i][0], coords[i][1], coords[i][2]) - com;
            inertia += masses[i] * (r.dot(r) * Eigen::Matrix3d::Identity() - r * r.transpose());
        }
        Eigen::Vector3d moments = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(inertia).eigenvalues().cwiseAbs();
        // Linear when the smallest principal moment is below 1e-6 of the largest, with a floor of
        // 1e-8.
        if (moments.minCoeff() < std::max(1e-8, 1e-6 * moments.maxCoeff())) remove = 5;
    }

    std::vector<size_t> order(n3);
    std::iota(order.begin(), order.end(), 0);
    // The modes dropped are those closest to zero, not the most negative, so a large imaginary
    // mode survives. stable_sort breaks ties by eigenvalue order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return std::abs(eig[a]) < std::abs(eig[b]); });
    std::vector<bool> removed(n3, false);
    for (size_t k = 0; k < remove && k < n3; ++k) removed[order[k]] = true;

    Json rows = Json::array();
    size_t mode = 0;
    for (size_t i = 0; i < n3; ++i) {
        if (removed[i]) continue;
        double lambda = eig[i];
        // A negative eigenvalue gives a negative frequency, flagged imaginary. Example: λ = 1e-4
        // gives √1e-4 · 5140.49 ≈ 51.4 cm-1.
        double freq = (lambda < 0 ? -1.0 : 1.0) * std::sqrt(std::abs(lambda)) * AU_FREQ_TO_CM1;
        Json row;
        // Mode numbers count only kept modes, in ascending eigenvalue order, so imaginary modes
        // are numbered first.
        row["Mode"] = ++mode;
        row["Frequency (cm-1)"] = freq;
        row["Imaginary"] = freq < 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

Json uvvis_rows(const std::string& method, const std::vector<double>& energies_eh,
                const std::optional<std::vector<double>>& strengths) {
    Json rows = Json::array();
    for (size_t i = 0; i < energies_eh.size(); ++i) {
        double eh = energies_eh[i];
        double ev = eh * HARTREE_TO_EV;
        Json row;
        row["State"] = i + 1;
        row["Method"] = method;
        row["Excitation Energy (Eh)"] = eh;
        row["Excitation Energy (eV)"] = ev;
        // Energies at or below 1e-12 eV get a null wavelength, which avoids dividing by zero or a
        // negative.
        row["Wavelength (nm)"] = ev > 1e-12 ? Json(EV_NM / ev) : Json();
        // Strength is null when the list is absent, too short, or holds a non-finite value.
        if (strengths && i < strengths->size() && std::isfinite((*strengths)[i]))
            row["Oscillator Strength"] = (*strengths)[i];
        else
            row["Oscillator Strength"] = nullptr;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Each atom's tensor must flatten to 9 values read row-major. Isotropic shielding is trace/3 of
// the raw tensor, and the principal values come from its symmetric part in ascending order. The
// nine "Tensor xy"-style columns keep the raw entries, e.g. xy = t(0,1).
Json nmr_rows(const std::vector<std::string>& symbols, const Json& tensors) {
    Json rows = Json::array();
    static const char* names[3] = {"x", "y", "z"};
    for (size_t atom = 0; atom < tensors.size(); ++atom) {
        std::vector<double> flat;
        flatten(tensors[atom], flat);
        if (flat.size() != 9) throw Error("Tensor shielding NMR tidak valid.");
        Eigen::Matrix3d t;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) t(r, c) = flat[static_cast<size_t>(r * 3 + c)];
        Eigen::Matrix3d sym = (t + t.transpose()) / 2.0;
        Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(sym, Eigen::EigenvaluesOnly).eigenvalues();
        Json row;
        row["Atom"] = atom + 1;
        row["Unsur"] = atom < symbols.size() ? symbols[atom] : std::string();
        row["Isotropic Shielding (ppm)"] = t.trace() / 3.0;
        row["Eigenvalue 1 (ppm)"] = ev[0];
        row["Eigenvalue 2 (ppm)"] = ev[1];
        row["Eigenvalue 3 (ppm)"] = ev[2];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                row[std::string("Tensor ") + names[r] + names[c]] = t(r, c);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace bx
