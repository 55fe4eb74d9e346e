// Open Babel in process: conversion of formats RDKit does not read, and bond
// perception from bare XYZ coordinates (Debian's RDKit has no bond
// determination module).
//
// Open Babel is not thread-safe (plugin registry, error log), so every use
// holds one mutex. A conversion runs on its own thread and is abandoned after
// 120 s; the thread finishes on its own and releases the mutex then.
#include "core/errors.h"
#include "structures/detail.h"

#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/FileParsers/MolSupplier.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/PeriodicTable.h>
#include <openbabel/atom.h>
#include <openbabel/bond.h>
#include <openbabel/mol.h>
#include <openbabel/obconversion.h>
#include <openbabel/oberror.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace bx {

namespace {

// Longest wait for a conversion result. On expiry the caller throws, but the detached worker keeps
// the mutex until it finishes, so later Open Babel calls in this file wait behind it.
constexpr auto CONVERSION_LIMIT = std::chrono::seconds(120);

// A function-local static gives one mutex, created on first use and shared by run_conversion and
// infer_bonds_xyz. Open Babel's global state is touched only while it is held.
std::timed_mutex& ob_mutex() {
    static std::timed_mutex m;
    return m;
}

// Stream buffer that swallows every character. overflow returns c rather than EOF, so writes to it
// report success.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

// Open Babel's error log, silenced on the console and read back per call.
void quiet_error_log() {
    // The statics outlive every call, so the global log never points at a dead stream. Clearing
    // here means ob_error_text later sees only messages from the current locked call. Call this
    // only while holding ob_mutex.
    static NullBuffer buffer;
    static std::ostream null_stream(&buffer);
    OpenBabel::obErrorLog.SetOutputStream(&null_stream);
    OpenBabel::obErrorLog.StartLogging();
    OpenBabel::obErrorLog.ClearLog();
}

// Joins the text of error-level messages with single spaces. Blank lines and lines whose first
// non-blank characters are "====" or "***" are dropped. For example, the lines "======", "*** Open
// Babel Error in X" and "  bad atom" give "bad atom". With no error-level messages the result is
// empty.
std::string ob_error_text() {
    // Messages come wrapped in a banner ("=====", "*** Open Babel Error in ..."); keep the words.
    std::string text;
    for (const auto& m : OpenBabel::obErrorLog.GetMessagesOfLevel(OpenBabel::obError)) {
        std::istringstream lines(m);
        std::string line;
        while (std::getline(lines, line)) {
            size_t b = line.find_first_not_of(" \t");
            if (b == std::string::npos || line.compare(b, 4, "====") == 0 || line.compare(b, 3, "***") == 0) continue;
            if (!text.empty()) text += " ";
            text += line.substr(b);
        }
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // Trailing whitespace was trimmed just above; this trims any leading whitespace left.
    size_t start = text.find_first_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// Result handed back from the worker thread. no_format means no reader matched the extension or
// the formats could not be set. read_ok holds only when at least one atom was read and the SDF
// text is non-empty. error holds an exception's text, or else the log text.
struct Conversion {
    bool no_format = false;
    bool read_ok = false;
    std::string sdf;
    std::string error;
};

// Runs on the worker thread under the mutex. The input format comes from input_name's extension
// alone, never from the data, and the output is SDF text for RDKit to read back.
Conversion run_conversion(const std::string& input_name, const std::string& data) {
    Conversion result;
    std::unique_lock lock(ob_mutex());
    quiet_error_log();
    OpenBabel::OBConversion conv;
    OpenBabel::OBFormat* in_format = conv.FormatFromExt(input_name.c_str());
    if (!in_format) {
        result.no_format = true;
        return result;
    }
    if (!conv.SetInFormat(in_format) || !conv.SetOutFormat("sdf")) {
        result.no_format = true;
        return result;
    }
    OpenBabel::OBMol mol;
    try {
        // A read that yields zero atoms counts as a failure, not as an empty molecule.
        result.read_ok = conv.ReadString(&mol, data) && mol.NumAtoms() > 0;
        if (result.read_ok) result.sdf = conv.WriteString(&mol);
    } catch (const std::exception& e) {
        result.read_ok = false;
        result.error = e.what();
    }
    // An exception message takes precedence; the log text fills in only when no exception
    // occurred.
    if (result.error.empty()) result.error = ob_error_text();
    // A write that produced nothing also counts as a failed read.
    if (result.read_ok && result.sdf.empty()) result.read_ok = false;
    return result;
}

// Formal charge implied by element z with bond-order sum valence. remaining is the charge still
// unassigned; it picks the sign for trivalent carbon and gates bare ions. Examples: N at valence 4
// gives +1, O at 1 gives -1, lone Cl with remaining -1 gives -1. Lone Mg gives +2 only when
// remaining is at least 2.
int charge_for(int z, int valence, int remaining) {
    // Valences off the usual ones that mean a formal charge.
    switch (z) {
        case 5: return valence == 4 ? -1 : 0;
        case 6: return valence == 3 && remaining != 0 ? (remaining > 0 ? 1 : -1) : 0;
        case 7:
        case 15: return valence == 4 ? 1 : valence == 2 ? -1 : 0;
        case 8:
        case 16: return valence == 3 ? 1 : valence == 1 ? -1 : 0;
        case 9:
        case 17:
        case 35:
        case 53: return valence == 0 && remaining < 0 ? -1 : 0;
        case 3:
        case 11:
        case 19:
        case 37:
        case 55: return valence == 0 && remaining > 0 ? 1 : 0;
        case 12:
        case 20: return valence == 0 && remaining > 1 ? 2 : 0;
        default: return 0;
    }
}

// True when RDKit's valence list for z holds this valence, or holds -1, which RDKit uses for an
// element without a fixed valence.
bool valence_allowed(int z, int valence) {
    const auto& list = RDKit::PeriodicTable::getTable()->getValenceList(static_cast<unsigned>(z));
    for (int v : list) {
        if (v == -1 || v == valence) return true;
    }
    return false;
}

}  // namespace

// Only the extension matters to Open Babel. The "input" stem carries it, and ".dat" stands in when
// the name has none.
MolPtr mol_from_openbabel_bytes(const std::string& filename, std::string_view data) {
    std::string ext = std::filesystem::path(filename).extension().string();
    std::string suffix = ext.empty() ? "(tanpa ekstensi)" : ext;
    std::string input_name = "input" + (ext.empty() ? std::string(".dat") : ext);

    // The task sits in a shared_ptr, so it lives on in the detached thread after a timeout. The
    // data is copied into the lambda so the thread never reads the caller's buffer.
    auto task = std::make_shared<std::packaged_task<Conversion()>>(
        [input_name, text = std::string(data)] { return run_conversion(input_name, text); });
    auto future = task->get_future();
    // Detached: nothing joins it. After a timeout it runs to the end and only then releases the
    // mutex.
    std::thread([task] { (*task)(); }).detach();
    // The wait includes time spent blocked on the mutex behind an earlier abandoned conversion.
    if (future.wait_for(CONVERSION_LIMIT) != std::future_status::ready) {
        throw Error("Open Babel gagal membaca " + filename + ": batas waktu 120 detik terlampaui.");
    }
    Conversion result = future.get();
    if (result.no_format) {
        throw Error("Format " + suffix +
                    " belum didukung langsung oleh RDKit. Pasang Open Babel agar format tambahan dapat dikonversi otomatis.");
    }
    if (!result.read_ok) {
        std::string why = result.error.empty() ? std::string("tidak ada molekul yang terbaca.") : result.error;
        throw Error("Open Babel gagal membaca " + filename + ": " + why);
    }

    std::istringstream stream(result.sdf);
    // Arguments: no stream ownership, sanitize, keep hydrogens. Records that throw or come back
    // null are skipped, and the first good one is returned.
    RDKit::ForwardSDMolSupplier supplier(&stream, false, true, false);
    while (!supplier.atEnd()) {
        try {
            std::unique_ptr<RDKit::ROMol> mol(supplier.next());
            if (mol) return MolPtr(mol.release());
        } catch (...) {
        }
    }
    throw Error("Open Babel menghasilkan SDF, tetapi RDKit gagal membacanya: " + filename);
}

// Returns the input unchanged when it is null, empty or has no conformer. Otherwise bonds come
// from Open Babel's distance-based connection and bond-order perception on the first conformer.
// The molecule is rebuilt with those orders and derived charges, falling back to all single bonds.
MolPtr infer_bonds_xyz(const MolPtr& mol, int charge) {
    if (!mol || mol->getNumAtoms() == 0 || mol->getNumConformers() == 0) return mol;
    const auto& conf = mol->getConformer();
    const unsigned n = mol->getNumAtoms();

    std::vector<std::tuple<unsigned, unsigned, int>> bonds;
    {
        std::unique_lock lock(ob_mutex());
        quiet_error_log();
        OpenBabel::OBMol ob;
        ob.BeginModify();
        // Atoms go in RDKit index order, so Open Babel's 1-based index i+1 is RDKit's i; hence the
        // -1 when bonds are read back.
        for (unsigned i = 0; i < n; ++i) {
            OpenBabel::OBAtom* a = ob.NewAtom();
            a->SetAtomicNum(static_cast<int>(mol->getAtomWithIdx(i)->getAtomicNum()));
            const auto& p = conf.getAtomPos(i);
            a->SetVector(p.x, p.y, p.z);
        }
        ob.EndModify();
        // The total charge is set before bond-order perception, after the atoms exist.
        ob.SetTotalCharge(charge);
        ob.ConnectTheDots();
        ob.PerceiveBondOrders();
        for (auto it = ob.BeginBonds(); it != ob.EndBonds(); ++it) {
            OpenBabel::OBBond* b = *it;
            bonds.emplace_back(b->GetBeginAtomIdx() - 1, b->GetEndAtomIdx() - 1, static_cast<int>(b->GetBondOrder()));
        }
    }

    // Each build copies the molecule (atoms and conformer) and strips every bond, hydrogen count,
    // charge and radical. setNoImplicit stops RDKit from adding implicit hydrogens, so only
    // hydrogens present as atoms count.
    auto build = [&](bool with_orders) -> std::unique_ptr<RDKit::RWMol> {
        auto out = std::make_unique<RDKit::RWMol>(*mol);
        std::vector<std::pair<unsigned, unsigned>> old;
        // Bond ends are gathered first, because removing bonds while iterating bonds() would
        // invalidate the iteration.
        for (const auto* b : out->bonds()) old.emplace_back(b->getBeginAtomIdx(), b->getEndAtomIdx());
        for (auto [a, b] : old) out->removeBond(a, b);
        for (auto* atom : out->atoms()) {
            atom->setNoImplicit(true);
            atom->setNumExplicitHs(0);
            atom->setFormalCharge(0);
            atom->setNumRadicalElectrons(0);
        }
        std::vector<int> valence(n, 0);
        for (auto [a, b, order] : bonds) {
            // Skips out-of-range indices, self-bonds and pairs already bonded.
            if (a >= n || b >= n || a == b || out->getBondBetweenAtoms(a, b)) continue;
            if (!with_orders) order = 1;
            // Orders other than 2 and 3 become single bonds; an order below 1 still adds 1 to each
            // end's valence.
            auto type = order == 2 ? RDKit::Bond::DOUBLE : order == 3 ? RDKit::Bond::TRIPLE : RDKit::Bond::SINGLE;
            out->addBond(a, b, type);
            valence[a] += std::max(order, 1);
            valence[b] += std::max(order, 1);
        }
        if (!with_orders) return out;
        // remaining starts at the requested total charge. Each assigned charge is subtracted, so
        // atoms earlier in index order take it first.
        int remaining = charge;
        for (unsigned i = 0; i < n; ++i) {
            auto* atom = out->getAtomWithIdx(i);
            int z = static_cast<int>(atom->getAtomicNum());
            // An atom keeps charge 0 when RDKit allows its valence. Exceptions are trivalent
            // carbon or an isolated atom while charge remains. Example: total +1 with a lone Na
            // (valence 0), so charge_for gives +1 and remaining drops to 0.
            if (valence_allowed(z, valence[i]) && !(z == 6 && valence[i] == 3 && remaining != 0)) {
                if (!(valence[i] == 0 && remaining != 0)) continue;
            }
            int q = charge_for(z, valence[i], remaining);
            atom->setFormalCharge(q);
            remaining -= q;
        }
        // Charge left unplaced, or a failed sanitization, returns null so the caller falls back to
        // single bonds.
        if (remaining != 0) return nullptr;
        try {
            RDKit::MolOps::sanitizeMol(*out);
        } catch (...) {
            return nullptr;
        }
        return out;
    };

    std::unique_ptr<RDKit::RWMol> result;
    try {
        // An exception in the ordered build is treated like a null result.
        result = build(true);
    } catch (...) {
        result.reset();
    }
    if (!result) {
        try {
            // The single-bond build skips charge assignment. Its sanitization is best effort, and
            // only an exception from the build itself returns the original molecule.
            result = build(false);
            try {
                RDKit::MolOps::sanitizeMol(*result);
            } catch (...) {
            }
        } catch (...) {
            return mol;
        }
    }
    return MolPtr(result.release());
}

}  // namespace bx
