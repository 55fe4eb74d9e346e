// Reading structures, 3D preparation (with its cache), identifiers and the
// structure texts.
//
// Sections: logging and text helpers; 3D preparation and its cache; reading;
// identifiers; coordinates and texts; molecule spec.
#include "structures/structures.h"

#include "core/text.h"

#include "core/errors.h"
#include "structures/detail.h"

#include <DistGeom/BoundsMatrix.h>
#include <GraphMol/Descriptors/MolDescriptors.h>
#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/FileParsers/MolSupplier.h>
#include <GraphMol/ForceFieldHelpers/MMFF/AtomTyper.h>
#include <GraphMol/ForceFieldHelpers/MMFF/MMFF.h>
#include <GraphMol/ForceFieldHelpers/UFF/UFF.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/MolPickler.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <GraphMol/SmilesParse/SmilesWrite.h>
#include <RDGeneral/RDLog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace bx {

// molecule_from_bytes compares the lowercased extension, without its dot, to this list. Listed
// types are tried with RDKit first; anything else goes straight to Open Babel.
const std::vector<std::string> ZV_STRUCTURE_UPLOAD_TYPES = {"xyz", "sdf", "sd",  "mol",    "mdl", "mol2", "pdb",
                                                            "ent", "smi", "smiles", "can", "inchi", "txt"};

// ---------------------------------------------------------------- helpers

namespace {

// RDKit reports parse problems on stderr; ours go to the caller as errors.
void silence_rdkit() {
    // call_once makes the process-wide log switch happen a single time, even with concurrent
    // callers.
    static std::once_flag once;
    std::call_once(once, [] { boost::logging::disable_logs("rdApp.*"); });
}

// Empty result when the input is all whitespace.
std::string strip(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Everything before the first CR or LF, or the whole string when there is none.
std::string first_line(std::string_view s) {
    size_t end = s.find_first_of("\r\n");
    return std::string(s.substr(0, end));
}

// First whitespace-separated word, so a SMILES line "CCO ethanol" yields "CCO". Empty when there
// is none.
std::string first_token(std::string_view s) {
    std::istringstream in{std::string(s)};
    std::string token;
    in >> token;
    return token;
}

std::string lower(std::string s) {
    // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}


// Retries with kekulization off (stereo kept, default conformer) when the default writer throws.
std::string molblock_of(const RDKit::ROMol& mol) {
    try {
        return RDKit::MolToMolBlock(mol);
    } catch (...) {
        return RDKit::MolToMolBlock(mol, true, -1, false);
    }
}

}  // namespace

namespace detail {

// Null for an empty string or any parse exception; SmilesToMol may also return null itself.
RDKit::RWMol* smiles_or_null(const std::string& smiles) {
    if (smiles.empty()) return nullptr;
    try {
        return RDKit::SmilesToMol(smiles);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace detail

// ------------------------------------------------- 3D preparation and cache

namespace {

// Finished coordinates by (input molecule, seed, preopt). The key is the
// molecule's full pickle with double-precision coordinates, so a hit means
// the preparation would have produced these very coordinates again.
class PrepareCache {
public:
    // Most entries kept. Beyond this the least recently used entry is evicted.
    static constexpr size_t CAPACITY = 512;

    // Positions are in the atom order of the hydrogen-added molecule. conf_id is restored on the
    // rebuilt conformer.
    struct Entry {
        std::vector<RDGeom::Point3D> positions;
        unsigned conf_id = 0;
    };

    // Returns a copy, so the caller can use it after the lock drops. Each call counts as a hit or
    // a miss.
    std::optional<Entry> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) {
            ++misses_;
            return std::nullopt;
        }
        ++hits_;
        // Moves the entry to the front, marking it most recently used; list iterators in index_
        // stay valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    // An existing key is replaced, not duplicated. The new entry goes to the front, and entries
    // are evicted from the back, so the 513th distinct key drops the least recently used one.
    void put(const std::string& key, Entry entry) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
        order_.emplace_front(key, std::move(entry));
        index_[key] = order_.begin();
        while (order_.size() > CAPACITY) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    PrepareCacheStats stats() {
        std::lock_guard lock(mutex_);
        return {hits_, misses_, order_.size()};
    }

    void clear() {
        std::lock_guard lock(mutex_);
        order_.clear();
        index_.clear();
        hits_ = misses_ = 0;
    }

private:
    std::mutex mutex_;
    // Front is the most recently used entry; index_ maps each key to its node here.
    std::list<std::pair<std::string, Entry>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> index_;
    size_t hits_ = 0, misses_ = 0;
};

PrepareCache& prepare_cache() {
    static PrepareCache cache;
    return cache;
}

// Built from the input molecule before hydrogens are added, plus "|seed|preopt". For example, seed
// 7 with preopt gives a suffix of "|7|1".
std::string cache_key(const RDKit::ROMol& mol, int seed, bool preopt) {
    std::string key;
    RDKit::MolPickler::pickleMol(mol, key, RDKit::PicklerOps::CoordsAsDouble);
    key += "|" + std::to_string(seed) + (preopt ? "|1" : "|0");
    return key;
}

// Copy, sanitize when possible, explicit hydrogens placed on existing coordinates.
std::unique_ptr<RDKit::RWMol> with_hydrogens(const RDKit::ROMol& mol) {
    auto work = std::make_unique<RDKit::RWMol>(mol);
    try {
        RDKit::MolOps::sanitizeMol(*work);
    } catch (...) {
        // Metal and coordination structures may fail sanitisation; they go on as they are.
    }
    work->updatePropertyCache(false);
    // Arguments: all hydrogens, not only explicit ones, with coordinates placed from the existing
    // geometry. The non-strict property cache above keeps this possible after a failed
    // sanitization.
    RDKit::MolOps::addHs(*work, false, true);
    return work;
}

// Embeds when there is no conformer or the first one is 2D. An exception also counts as needing
// embedding.
bool needs_embedding(const RDKit::ROMol& mol) {
    try {
        return mol.getNumConformers() == 0 || !mol.getConformer().is3D();
    } catch (...) {
        return true;
    }
}

// MMFF94 when its atom typing is valid for the molecule, otherwise UFF, each for at most 500
// iterations.
void preoptimise(RDKit::RWMol& mol) {
    try {
        bool mmff = false;
        try {
            RDKit::MMFF::MMFFMolProperties props(mol, "MMFF94");
            mmff = props.isValid();
        } catch (...) {
            mmff = false;
        }
        if (mmff) {
            RDKit::MMFF::MMFFOptimizeMolecule(mol, 500, "MMFF94");
        } else {
            RDKit::UFF::UFFOptimizeMolecule(mol, 500);
        }
    } catch (...) {
        // The embedded (or read) geometry stays.
    }
}

}  // namespace

// Counted after hydrogens are added.
constexpr unsigned MAX_EMBED_ATOMS = 2000;

PrepareCacheStats prepare_cache_stats() { return prepare_cache().stats(); }
void clear_prepare_cache() { prepare_cache().clear(); }

// Order: key from the input, hydrogens, cache lookup, embedding when needed, optional force-field
// cleanup, cache store. The input molecule is never modified.
MolPtr prepare_molecule_3d(const MolPtr& mol, int random_seed, bool preopt) {
    if (!mol) throw Error("Objek molekul kosong/tidak valid.");
    silence_rdkit();
    std::string key = cache_key(*mol, random_seed, preopt);
    std::unique_ptr<RDKit::RWMol> work;
    try {
        work = with_hydrogens(*mol);
    } catch (const std::exception&) {
        throw Error("RDKit gagal membuat conformer 3D awal.");
    }

    // A hit is used only when its atom count matches the hydrogen-added molecule. The rebuilt
    // conformer replaces any existing ones.
    if (auto hit = prepare_cache().get(key); hit && hit->positions.size() == work->getNumAtoms()) {
        auto* conf = new RDKit::Conformer(work->getNumAtoms());
        conf->setId(hit->conf_id);
        for (unsigned i = 0; i < hit->positions.size(); ++i) conf->setAtomPos(i, hit->positions[i]);
        conf->set3D(true);
        work->clearConformers();
        work->addConformer(conf, false);
        return MolPtr(work.release());
    }

    if (needs_embedding(*work)) {
        // The distance bounds grow with the square of the atom count; beyond this the
        // embedding would exhaust memory instead of failing.
        if (work->getNumAtoms() > MAX_EMBED_ATOMS) {
            throw Error("Molekul terlalu besar untuk embedding 3D (" + std::to_string(work->getNumAtoms()) +
                        " atom, batas " + std::to_string(MAX_EMBED_ATOMS) +
                        "). Gunakan file struktur yang sudah berisi koordinat 3D.");
        }
        RDKit::DGeomHelpers::EmbedParameters params(RDKit::DGeomHelpers::ETKDGv3);
        // A fixed seed makes the same input and seed embed to the same coordinates, which is what
        // the cache relies on. Embedding starts from random coordinates.
        params.randomSeed = random_seed;
        params.useRandomCoords = true;
        int status = -1;
        try {
            status = RDKit::DGeomHelpers::EmbedMolecule(*work, params);
        } catch (...) {
            status = -1;
        }
        if (status < 0) throw Error("RDKit gagal membuat conformer 3D awal.");
    }
    if (preopt) preoptimise(*work);

    // Stored under the key computed from the input, so an identical later call skips embedding and
    // optimisation.
    const auto& conf = work->getConformer();
    prepare_cache().put(key, {conf.getPositions(), conf.getId()});
    return MolPtr(work.release());
}

// ------------------------------------------------------------------ reading

MolPtr molecule_from_identifier(std::string_view identifier) {
    silence_rdkit();
    std::string ident = strip(identifier);
    if (ident.empty()) throw Error("SMILES/InChI kosong.");
    // rfind at position 0 is a prefix test.
    RDKit::RWMol* mol = ident.rfind("InChI=", 0) == 0 ? detail::inchi_to_mol(ident) : detail::smiles_or_null(ident);
    if (!mol) throw Error("SMILES/InChI tidak valid: " + ident);
    return MolPtr(mol);
}

namespace {

// Sanitizes and keeps hydrogens. Records that throw are skipped, and the caller owns the returned
// pointer.
RDKit::ROMol* first_sdf_record(const std::string& text) {
    std::istringstream stream(text);
    RDKit::ForwardSDMolSupplier supplier(&stream, false, true, false);
    while (!supplier.atEnd()) {
        try {
            RDKit::ROMol* mol = supplier.next();
            if (mol) return mol;
        } catch (...) {
        }
    }
    return nullptr;
}

// Any exception from a reader becomes null, which later sends the input to Open Babel.
template <class F>
RDKit::ROMol* try_read(F&& read) {
    try {
        return read();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// The extension is lowercased and its dot removed, so "Mol.SDF" gives "sdf". Unlisted extensions
// go straight to Open Babel. XYZ goes through bond inference. Text formats read only the first
// non-blank line. Any null result retries with Open Babel on the raw bytes.
MolPtr molecule_from_bytes(const std::string& filename, std::string_view data, int charge_hint) {
    silence_rdkit();
    std::string ext = lower(std::filesystem::path(filename).extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    const bool text_format = ext == "smi" || ext == "smiles" || ext == "can" || ext == "inchi" || ext == "txt";
    const bool direct = std::find(ZV_STRUCTURE_UPLOAD_TYPES.begin(), ZV_STRUCTURE_UPLOAD_TYPES.end(), ext) !=
                        ZV_STRUCTURE_UPLOAD_TYPES.end();
    if (!direct) return mol_from_openbabel_bytes(filename, data);

    std::string text = utf8_replace(data);
    // Empty content is an error only for text formats; other formats fall through to Open Babel.
    if (text_format && strip(text).empty()) throw Error("SMILES/InChI kosong.");

    RDKit::ROMol* mol = nullptr;
    if (ext == "sdf" || ext == "sd") {
        mol = try_read([&] { return first_sdf_record(text); });
    } else if (ext == "mol" || ext == "mdl") {
        mol = try_read([&] { return RDKit::MolBlockToMol(text, true, false); });
    } else if (ext == "mol2") {
        mol = try_read([&] { return RDKit::Mol2BlockToMol(text, true, false); });
    } else if (ext == "pdb" || ext == "ent") {
        mol = try_read([&] { return RDKit::PDBBlockToMol(text, true, false); });
    } else if (ext == "xyz") {
        mol = try_read([&] { return RDKit::XYZBlockToMol(text); });
        // XYZ has no bonds, so they are inferred from coordinates with the charge hint.
        if (mol) return infer_bonds_xyz(MolPtr(mol), charge_hint);
    } else {
        std::string line = strip(first_line(strip(text)));
        if (ext == "inchi" || (ext == "txt" && line.rfind("InChI=", 0) == 0)) {
            mol = try_read([&] { return detail::inchi_to_mol(line); });
        } else {
            // The first token of the line is taken as SMILES.
            mol = detail::smiles_or_null(first_token(line));
        }
    }
    if (mol) return MolPtr(mol);
    return mol_from_openbabel_bytes(filename, data);
}

MolPtr molecule_from_local_path(const std::string& path_text, int charge_hint) {
    std::string expanded = path_text;
    // Only "~" alone or "~/..." expands from HOME; "~user" paths stay as written.
    if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home && *home) expanded = std::string(home) + expanded.substr(1);
    }
    std::filesystem::path path(expanded);
    std::error_code ec;
    // The error_code overload turns filesystem errors into the not-found error instead of
    // throwing.
    if (expanded.empty() || !std::filesystem::is_regular_file(path, ec)) throw Error("File tidak ditemukan: " + expanded);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("File tidak dapat dibaca: " + expanded);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("File tidak dapat dibaca: " + expanded);
    // Only the file name is passed, so its extension decides the format.
    return molecule_from_bytes(path.filename().string(), bytes, charge_hint);
}

MolPtr mol_from_molblock(std::string_view molblock) {
    silence_rdkit();
    std::unique_ptr<RDKit::RWMol> mol;
    try {
        // Read without sanitizing or removing hydrogens, so the block's atoms and coordinates stay
        // as written.
        mol.reset(RDKit::MolBlockToMol(std::string(molblock), false, false));
    } catch (...) {
        return nullptr;
    }
    if (!mol) return nullptr;
    try {
        RDKit::MolOps::sanitizeMol(*mol);
    } catch (...) {
        // The non-strict property cache lets an unsanitizable molecule still be returned.
        mol->updatePropertyCache(false);
    }
    return MolPtr(mol.release());
}

// -------------------------------------------------------------- identifiers

Json molecule_identifiers(const RDKit::ROMol& mol) {
    std::unique_ptr<RDKit::ROMol> heavy;
    try {
        // Identifiers use the hydrogen-free form. The fallbacks are a non-sanitizing removeHs,
        // then a plain copy.
        heavy.reset(RDKit::MolOps::removeHs(mol));
    } catch (...) {
        try {
            heavy.reset(RDKit::MolOps::removeHs(mol, false, false, false));
        } catch (...) {
            heavy = std::make_unique<RDKit::ROMol>(mol);
        }
    }
    try {
        heavy->updatePropertyCache(false);
    } catch (...) {
    }
    Json out = Json::object();
    try {
        // Each field has its own fallback, so one failure leaves the others filled.
        out["formula"] = RDKit::Descriptors::calcMolFormula(*heavy);
    } catch (...) {
        out["formula"] = "";
    }
    try {
        out["smiles"] = RDKit::MolToSmiles(*heavy, true);
    } catch (...) {
        out["smiles"] = "";
    }
    std::string inchi = detail::mol_to_inchi(*heavy);
    out["inchi"] = inchi;
    out["inchikey"] = detail::inchi_to_inchikey(inchi);
    try {
        double mw = RDKit::Descriptors::calcAMW(*heavy);
        double exact = RDKit::Descriptors::calcExactMW(*heavy);
        out["mw"] = mw;
        out["exact_mass"] = exact;
    } catch (...) {
        // NaN marks masses that could not be computed.
        out["mw"] = std::numeric_limits<double>::quiet_NaN();
        out["exact_mass"] = std::numeric_limits<double>::quiet_NaN();
    }
    return out;
}

// Sum of per-atom formal charges; 0 if anything throws.
int formal_charge(const RDKit::ROMol& mol) {
    try {
        int total = 0;
        for (const auto* atom : mol.atoms()) total += atom->getFormalCharge();
        return total;
    } catch (...) {
        return 0;
    }
}

// --------------------------------------------------- coordinates and texts

std::vector<PyscfAtom> mol_to_pyscf_atoms(const RDKit::ROMol& mol) {
    // Uses the first conformer, with atoms in index order.
    if (mol.getNumConformers() == 0) throw Error("Struktur tidak memiliki koordinat 3D.");
    const auto& conf = mol.getConformer();
    std::vector<PyscfAtom> atoms;
    atoms.reserve(mol.getNumAtoms());
    for (const auto* atom : mol.atoms()) {
        const auto& p = conf.getAtomPos(atom->getIdx());
        atoms.push_back({atom->getSymbol(), {p.x, p.y, p.z}});
    }
    return atoms;
}

MolPtr rdkit_with_new_coords(const RDKit::ROMol& tmpl, const std::vector<std::array<double, 3>>& coords_angstrom) {
    if (coords_angstrom.size() != tmpl.getNumAtoms()) {
        throw Error("Jumlah koordinat final tidak sama dengan jumlah atom pada struktur awal.");
    }
    auto out = std::make_unique<RDKit::RWMol>(tmpl);
    // A template without a conformer gets a new one, filled below.
    if (out->getNumConformers() == 0) out->addConformer(new RDKit::Conformer(out->getNumAtoms()), true);
    auto& conf = out->getConformer();
    for (unsigned i = 0; i < coords_angstrom.size(); ++i) {
        const auto& c = coords_angstrom[i];
        conf.setAtomPos(i, RDGeom::Point3D(c[0], c[1], c[2]));
    }
    conf.set3D(true);
    return MolPtr(out.release());
}

std::string mol_to_xyz(const RDKit::ROMol& mol, std::string_view title) {
    // A line break inside the title would shift every atom line.
    std::string one_line(title);
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    std::replace(one_line.begin(), one_line.end(), '\r', ' ');
    // XYZ layout: atom count, title, then one line per atom. An empty molecule returns just the
    // two header lines, without touching the conformer.
    std::string out = std::to_string(mol.getNumAtoms()) + "\n" + one_line + "\n";
    if (mol.getNumAtoms() == 0) return out;
    const auto& conf = mol.getConformer();
    char line[160];
    for (const auto* atom : mol.atoms()) {
        const auto& p = conf.getAtomPos(atom->getIdx());
        // A symbol padded to two characters and coordinates to ten decimals with a sign column.
        // For example, C at (0, 1.5, -2) gives "C   0.0000000000  1.5000000000 -2.0000000000".
        std::snprintf(line, sizeof line, "%-2s % .10f % .10f % .10f\n", atom->getSymbol().c_str(), p.x, p.y, p.z);
        out += line;
    }
    return out;
}

Json export_bonded_formats(const RDKit::ROMol& mol, std::string_view title) {
    RDKit::ROMol copy(mol);
    // The name becomes the MOL block's header line.
    copy.setProp(RDKit::common_properties::_Name, std::string(title));
    std::string block = molblock_of(copy);
    std::string pdb;
    try {
        // PDB text is left empty when its writer throws.
        pdb = RDKit::MolToPDBBlock(copy);
    } catch (...) {
        pdb.clear();
    }
    Json out = Json::object();
    out["mol"] = block + "\n";
    // SDF is the MOL block plus the record terminator.
    out["sdf"] = block + "\n$$$$\n";
    out["pdb"] = pdb;
    out["xyz"] = mol_to_xyz(copy, title);
    return out;
}

// ------------------------------------------------------------ molecule spec

Json make_spec(const std::string& name, const MolPtr& mol, const std::string& source, int random_seed, bool preopt,
               std::optional<int> charge, int multiplicity) {
    // Everything below describes the prepared molecule, with hydrogens and 3D coordinates, not the
    // input. exact_mass is not copied into the spec.
    MolPtr prepared = prepare_molecule_3d(mol, random_seed, preopt);
    Json ids = molecule_identifiers(*prepared);
    Json spec = Json::object();
    spec["name"] = name;
    spec["source"] = source;
    spec["molblock"] = molblock_of(*prepared);
    spec["formula"] = ids["formula"];
    spec["smiles"] = ids["smiles"];
    spec["inchi"] = ids["inchi"];
    spec["inchikey"] = ids["inchikey"];
    spec["mw"] = ids["mw"];
    // An explicit charge wins; otherwise the sum of formal charges is used.
    spec["charge"] = charge ? *charge : formal_charge(*prepared);
    spec["multiplicity"] = multiplicity;
    return spec;
}

}  // namespace bx
