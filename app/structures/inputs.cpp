// Molecule inputs and the persistent molecule catalog.
//
// Sections: text helpers; text-box parsers; uploads; catalog file and lock;
// digest and persisting; catalog map; names.
#include "structures/inputs.h"

#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "structures/detail.h"
#include "structures/structures.h"

#include <GraphMol/SmilesParse/SmilesParse.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace bx {

// ------------------------------------------------------------- text helpers

namespace {

// Trims the given characters from both ends. A string made only of those characters becomes empty;
// the default set is ASCII whitespace.
std::string strip(std::string_view s, std::string_view chars = " \t\r\n\f\v") {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
    // Casting to unsigned char keeps std::tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "\n", "\r" and "\r\n" each end one line. Blank lines inside the text are kept, so line positions
// stay true. Example: "a\r\n\nb" gives {"a","","b"}, and "a\n" gives just {"a"} because a trailing
// empty piece is dropped.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(current);
            current.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    // A missing key, or a value that is not a string, reads as empty.
    if (it == record.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Integers are read as they are and floats are truncated toward zero (2.9 gives 2; NaN or infinity
// gives 0). Booleans become 1 or 0, and every other type gives 0.
int int_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return 0;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        return std::isfinite(d) ? static_cast<int>(d) : 0;
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return 0;
}


// Drops the folders and the last extension: "dir/aspirin.mol" gives "aspirin".
std::string stem_of(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

// --------------------------------------------------------- text-box parsers

namespace {

// The whole line is tried as SMILES first, because "=" is also a SMILES double bond. Only when
// that fails is the line split at its first "=". Example: "ethene=C=C" fails as a whole, so it
// splits into name "ethene" and SMILES "C=C". A line that cannot be split keeps the "SMILES-idx"
// name and is parsed again, and rejected, by the caller.
std::pair<std::string, std::string> split_named_smiles(const std::string& line, size_t idx) {
    std::string fallback = "SMILES-" + std::to_string(idx);
    if (std::unique_ptr<RDKit::RWMol> whole{detail::smiles_or_null(line)}) return {fallback, line};
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
        std::string name = strip(line.substr(0, eq));
        std::string smiles = strip(line.substr(eq + 1));
        if (!name.empty() && !smiles.empty()) return {name, smiles};
    }
    return {fallback, line};
}

std::pair<std::string, std::string> split_named_inchi(const std::string& line, size_t idx) {
    std::string fallback = "InChI-" + std::to_string(idx);
    if (starts_with(line, "InChI=")) return {fallback, line};
    // The search starts at position 1, so a leading "=InChI=" is not taken as a name separator.
    // The 7 skipped characters are "=InChI=". Example: "Name=InChI=1S/..." gives name "Name" and
    // identifier "InChI=1S/...".
    size_t pos = line.find("=InChI=", 1);
    if (pos != std::string::npos) {
        std::string name = strip(line.substr(0, pos));
        if (!name.empty()) return {name, "InChI=" + strip(line.substr(pos + 7))};
    }
    return {fallback, line};
}

std::string message_of(const std::exception& e) { return e.what(); }

}  // namespace

// idx counts every split line, including blank and "#" lines, so error prefixes match the lines
// the user sees. A failing line only adds an error; later lines are still parsed.
ParsedInputs parse_smiles_lines(std::string_view text, int random_seed, bool preopt) {
    ParsedInputs out;
    auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t idx = i + 1;
        std::string line = strip(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        const std::string prefix = "Baris SMILES " + std::to_string(idx) + ": ";
        try {
            if (starts_with(line, "InChI=")) {
                out.errors.push_back(prefix + "terdeteksi InChI. Masukkan pada kotak InChI, bukan kotak SMILES.");
                continue;
            }
            // The second InChI check catches named InChI lines. "name=InChI=..." fails as SMILES,
            // splits at its first "=" and leaves an identifier starting with "InChI=".
            auto [name, ident] = split_named_smiles(line, idx);
            if (starts_with(ident, "InChI=")) {
                out.errors.push_back(prefix + "terdeteksi InChI. Masukkan pada kotak InChI, bukan kotak SMILES.");
                continue;
            }
            MolPtr mol(detail::smiles_or_null(ident));
            // The thrown Error is caught just below and recorded with the line prefix.
            if (!mol) throw Error("SMILES tidak valid: " + ident);
            out.specs.push_back(make_spec(name, mol, "SMILES", random_seed, preopt));
        } catch (const std::exception& e) {
            out.errors.push_back(prefix + message_of(e));
        }
    }
    return out;
}

ParsedInputs parse_inchi_lines(std::string_view text, int random_seed, bool preopt) {
    ParsedInputs out;
    auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t idx = i + 1;
        std::string line = strip(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        const std::string prefix = "Baris InChI " + std::to_string(idx) + ": ";
        try {
            // A line that is neither "InChI=..." nor "Name=InChI=..." keeps the whole line as its
            // identifier, fails the prefix test and gets the format message.
            auto [name, ident] = split_named_inchi(line, idx);
            if (!starts_with(ident, "InChI=")) {
                out.errors.push_back(prefix +
                                     "gunakan format Nama=InChI=... atau InChI=...; SMILES masukkan pada kotak SMILES.");
                continue;
            }
            MolPtr mol(detail::inchi_to_mol(ident));
            if (!mol) throw Error("InChI tidak valid");
            out.specs.push_back(make_spec(name, mol, "InChI", random_seed, preopt));
        } catch (const std::exception& e) {
            out.errors.push_back(prefix + message_of(e));
        }
    }
    return out;
}

ParsedInputs parse_local_paths(std::string_view text, int random_seed, bool preopt) {
    ParsedInputs out;
    for (const auto& raw : split_lines(text)) {
        // Whitespace is trimmed first, then double quotes, so spaces inside the quotes survive.
        // Errors carry no line prefix, and each molecule is named after the file stem.
        std::string path = strip(strip(raw), "\"");
        if (path.empty()) continue;
        try {
            MolPtr mol = molecule_from_local_path(path);
            out.specs.push_back(make_spec(stem_of(path), mol, "File lokal: " + path, random_seed, preopt));
        } catch (const std::exception& e) {
            out.errors.push_back(message_of(e));
        }
    }
    return out;
}

// ------------------------------------------------------------------ uploads

ParsedInputs parse_uploads(const std::vector<UploadedFile>& files, int random_seed, bool preopt) {
    ParsedInputs out;
    for (const auto& file : files) {
        try {
            // A file holding only whitespace is rejected before any parser sees it.
            if (strip(file.data).empty()) {
                throw Error("Berkas kosong. Unggah struktur molekul yang berisi atom atau SMILES/InChI.");
            }
            MolPtr mol;
            try {
                mol = molecule_from_bytes(file.name, file.data);
            } catch (const Error& e) {
                std::string message = e.what();
                // The extension is lowercased and its dot removed: "A.XYZ" gives "xyz".
                std::string ext = lower(std::filesystem::path(file.name).extension().string());
                if (!ext.empty()) ext.erase(0, 1);
                bool listed = std::find(ZV_STRUCTURE_UPLOAD_TYPES.begin(), ZV_STRUCTURE_UPLOAD_TYPES.end(), ext) !=
                              ZV_STRUCTURE_UPLOAD_TYPES.end();
                // The message is reworded only for the "not supported directly" error on an
                // extension listed in ZV_STRUCTURE_UPLOAD_TYPES. Every other Error is rethrown
                // unchanged.
                if (message.find("belum didukung langsung oleh RDKit") == std::string::npos || !listed) throw;
                std::string hint = ext == "xyz"
                                       ? " Untuk XYZ, baris pertama harus jumlah atom, baris kedua komentar, lalu satu "
                                         "baris unsur dan koordinat X Y Z untuk setiap atom."
                                       : "";
                throw Error("Isi file ." + ext +
                            " tidak dapat dibaca sebagai struktur molekul. Periksa isi dan kecocokan ekstensinya." +
                            hint + " Open Babel dapat dipasang untuk mencoba konversi tambahan.");
            }
            Json spec = make_spec(stem_of(file.name), mol, "Upload: " + file.name, random_seed, preopt);
            // Each upload is written to the catalog at once. The spec takes the catalog name,
            // which may differ from the stem, for example "name [Upload]".
            auto [saved_name, changed] = persist_uploaded_spec(spec, file.name, file.data);
            spec["name"] = saved_name;
            // The flag stays true once any file added or replaced a catalog entry.
            out.catalog_changed = out.catalog_changed || changed;
            out.specs.push_back(std::move(spec));
        } catch (const std::exception& e) {
            out.errors.push_back(file.name + ": " + message_of(e));
        }
    }
    return out;
}

// --------------------------------------------------- catalog file and lock

std::filesystem::path upload_molecules_file() { return data_dir() / "upload_molekul.json"; }

void adopt_catalog_beside_program(const std::filesystem::path& program_dir) {
    try {
        auto target = upload_molecules_file();
        auto beside = program_dir / "upload_molekul.json";
        std::error_code ec;
        // The copy happens only when the data folder has no catalog and a regular file lies beside
        // the program. The error_code overloads report failures instead of throwing.
        if (!std::filesystem::exists(target, ec) && std::filesystem::is_regular_file(beside, ec)) {
            std::filesystem::copy_file(beside, target, ec);
        }
    } catch (...) {
    }
}

namespace {

// Exclusive hold on the catalog for one read-change-write.
class CatalogLock {
public:
    // guard_ is initialised in the member-initialiser list, so the in-process mutex is held before
    // the file lock is tried. The mutex orders threads, and flock orders processes. flock is
    // retried while interrupted by a signal. If the lock file cannot be opened, only the mutex is
    // held.
    CatalogLock() : guard_(mutex()) {
        auto path = upload_molecules_file();
        path += ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // The file lock is released and its descriptor closed in the body. guard_ is destroyed after
    // the body, so the mutex is released last.
    ~CatalogLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    // Copying is disabled because the object owns a descriptor and a held lock.
    CatalogLock(const CatalogLock&) = delete;
    CatalogLock& operator=(const CatalogLock&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

}  // namespace

Json load_uploaded_molecules() {
    // Both a bare list and an object with a "molecules" array are accepted; any other content
    // gives an empty list.
    Json raw = read_json_safe(upload_molecules_file(), nullptr);
    Json list = Json::array();
    if (raw.is_array()) {
        list = raw;
    } else if (raw.is_object()) {
        auto it = raw.find("molecules");
        if (it != raw.end() && it->is_array()) list = *it;
    }
    Json entries = Json::array();
    // Non-object entries and entries whose name is blank after trimming are dropped. The survivors
    // are moved out of the local copy.
    for (auto& entry : list) {
        if (!entry.is_object()) continue;
        if (strip(text_of(entry, "name")).empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// --------------------------------------------------- digest and persisting

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A one-shot SHA-256 over the bytes. len becomes the digest size, 32 bytes, so the result has
    // 64 lowercase hex characters.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The lookup ignores case ("UPLOAD" gives "Upload"); unknown types read as "Input".
std::string persisted_source_label(std::string_view source_type) {
    static const std::map<std::string, std::string> labels = {
        {"smiles", "SMILES"}, {"inchi", "InChI"},     {"local_file", "File lokal"},
        {"upload", "Upload"}, {"jsmol", "JSME 2D"}, {"custom", "Input"}};
    auto it = labels.find(lower(std::string(source_type)));
    return it == labels.end() ? "Input" : it->second;
}

std::string persistent_spec_digest(const Json& spec, std::string_view source_type, std::string_view source_ref,
                                   std::optional<std::string_view> raw_bytes) {
    // With raw bytes the digest covers only the file content, so the same file uploaded under
    // another name matches its existing entry.
    if (raw_bytes) return sha256_hex(*raw_bytes);
    std::string type = lower(std::string(source_type));
    if (type.empty()) type = "custom";
    // Keys in sorted order: existing catalogs hold digests of exactly this text.
    Json payload = Json::object();
    payload["inchi"] = utf8_replace(strip(text_of(spec, "inchi")));
    payload["input_name"] = utf8_replace(strip(text_of(spec, "name")));
    payload["smiles"] = utf8_replace(strip(text_of(spec, "smiles")));
    payload["source_ref"] = utf8_replace(strip(source_ref));
    payload["source_type"] = utf8_replace(type);
    return sha256_hex(dump_json(payload, -1));
}

// A blank base becomes "Molecule". Names of presets and of existing entries are all taken.
// Example: if "Aspirin" is taken and the type is smiles, the candidates run "Aspirin [SMILES]",
// then "Aspirin [SMILES 2]", "Aspirin [SMILES 3]" and so on until one is free.
std::string unique_persisted_name(std::string_view base_name, const Json& entries, std::string_view source_type) {
    std::string base = strip(base_name);
    if (base.empty()) base = "Molecule";
    std::set<std::string> taken;
    for (const auto& preset : MOLECULES) taken.insert(preset.name);
    for (const auto& entry : entries) {
        if (entry.is_object()) taken.insert(strip(text_of(entry, "name")));
    }
    if (!taken.count(base)) return base;
    std::string label = persisted_source_label(source_type);
    std::string candidate = base + " [" + label + "]";
    for (int n = 2; taken.count(candidate); ++n) candidate = base + " [" + label + " " + std::to_string(n) + "]";
    return candidate;
}

namespace {

std::string entry_source_type(const Json& entry) {
    auto it = entry.find("source_type");
    if (it != entry.end() && it->is_string()) return lower(it->get<std::string>());
    // An entry without a string source_type counts as an upload when it has a non-blank sha256;
    // otherwise its type is empty.
    return strip(text_of(entry, "sha256")).empty() ? "" : "upload";
}

std::string entry_input_name(const Json& entry) {
    auto it = entry.find("input_name");
    if (it != entry.end() && it->is_string()) return strip(it->get<std::string>());
    // Falls back to the catalog name when input_name is missing or not a string.
    return strip(text_of(entry, "name"));
}

}  // namespace

std::pair<std::string, bool> persist_molecule_spec(const Json& spec, std::string_view source_type,
                                                   std::string_view source_ref, std::string_view source_filename,
                                                   std::optional<std::string_view> raw_bytes) {
    // The lock is held from reading the catalog to writing it back. Without it, two saves could
    // read the same list and one entry would be lost.
    CatalogLock lock;
    Json entries = load_uploaded_molecules();
    std::string type = lower(std::string(source_type));
    if (type.empty()) type = "custom";
    std::string requested = strip(text_of(spec, "name"));
    if (requested.empty()) requested = "Molecule";
    std::string digest = persistent_spec_digest(spec, type, source_ref, raw_bytes);

    // A digest match means the content is already stored, so the existing name is returned,
    // nothing is written and changed is false. catalog_digest is compared first, and sha256 where
    // it is missing.
    for (const auto& entry : entries) {
        std::string known = text_of(entry, "catalog_digest");
        if (known.empty()) known = text_of(entry, "sha256");
        if (known == digest) {
            std::string name = text_of(entry, "name");
            return {name.empty() ? requested : name, false};
        }
    }

    std::optional<size_t> updated;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The same source type with the same input name means an edited input, so that entry is
        // replaced and keeps its catalog name. Otherwise a new unique name is chosen.
        if (entry_source_type(entries[i]) == type && entry_input_name(entries[i]) == requested) {
            updated = i;
            break;
        }
    }
    std::string name = updated ? text_of(entries[*updated], "name") : unique_persisted_name(requested, entries, type);

    // A missing multiplicity counts as 1. Spin is multiplicity minus 1, never below 0:
    // multiplicity 3 gives spin 2.
    int multiplicity = spec.contains("multiplicity") ? int_of(spec, "multiplicity") : 1;
    std::string stamp = now_text();
    Json entry = Json::object();
    entry["name"] = name;
    entry["input_name"] = requested;
    entry["source_type"] = type;
    entry["source_ref"] = std::string(source_ref);
    entry["source_filename"] = std::string(source_filename);
    entry["saved_at"] = stamp;
    // uploaded_at is set to the save time as well.
    entry["uploaded_at"] = stamp;
    // sha256 is filled only for byte uploads, where the digest is the file hash.
    entry["sha256"] = raw_bytes ? digest : "";
    entry["catalog_digest"] = digest;
    entry["category"] = "Persisted " + persisted_source_label(type);
    entry["smiles"] = text_of(spec, "smiles");
    entry["inchi"] = text_of(spec, "inchi");
    entry["inchikey"] = text_of(spec, "inchikey");
    entry["formula"] = text_of(spec, "formula");
    // mw is kept only when it is a number; otherwise it is stored as null.
    entry["mw"] = spec.contains("mw") && spec["mw"].is_number() ? spec["mw"] : Json(nullptr);
    entry["charge"] = int_of(spec, "charge");
    entry["spin"] = std::max(0, multiplicity - 1);
    entry["molblock"] = text_of(spec, "molblock");

    // The replaced entry is removed, and the new one is inserted first, so the newest entry is
    // always at the front.
    if (updated) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*updated));
    entries.insert(entries.begin(), std::move(entry));
    write_json_atomic(upload_molecules_file(), entries);
    return {name, true};
}

bool persist_input_specs(std::vector<Json>& specs, std::string_view source_type) {
    bool changed_any = false;
    for (auto& spec : specs) {
        // Each spec takes and releases the catalog lock on its own. Its name is replaced by the
        // catalog name.
        auto [name, changed] = persist_molecule_spec(spec, source_type, text_of(spec, "source"));
        spec["name"] = name;
        changed_any = changed_any || changed;
    }
    return changed_any;
}

std::pair<std::string, bool> persist_uploaded_spec(const Json& spec, const std::string& source_filename,
                                                   std::string_view raw_bytes) {
    // For uploads the file name serves as both source_ref and source_filename, and the digest
    // comes from the raw bytes.
    return persist_molecule_spec(spec, "upload", source_filename, source_filename, raw_bytes);
}

// ------------------------------------------------------------- catalog map

Json build_molecule_catalog() {
    Json catalog = Json::object();
    for (const auto& entry : load_uploaded_molecules()) {
        Json rec = Json::object();
        for (const char* key : {"smiles", "inchi", "formula"}) rec[key] = text_of(entry, key);
        std::string category = text_of(entry, "category");
        // Entries without a category get "Persisted molecule".
        rec["category"] = category.empty() ? "Persisted molecule" : category;
        rec["molblock"] = text_of(entry, "molblock");
        rec["source_ref"] = text_of(entry, "source_ref");
        rec["source_filename"] = text_of(entry, "source_filename");
        rec["charge"] = int_of(entry, "charge");
        rec["spin"] = int_of(entry, "spin");
        std::string uploaded = text_of(entry, "uploaded_at"), saved = text_of(entry, "saved_at");
        // Each timestamp falls back to the other when it is empty.
        rec["uploaded_at"] = uploaded.empty() ? saved : uploaded;
        rec["saved_at"] = saved.empty() ? uploaded : saved;
        std::string type;
        // Without a stored type, an entry with a source_filename counts as an upload and any other
        // as custom.
        if (entry.contains("source_type") && entry["source_type"].is_string()) {
            type = entry["source_type"].get<std::string>();
        } else {
            type = text_of(entry, "source_filename").empty() ? "custom" : "upload";
        }
        rec["source_type"] = lower(type);
        rec["persisted_molecule"] = true;
        // Entries with the same name overwrite earlier ones. Presets are written afterwards, so a
        // preset replaces a persisted entry of the same name.
        catalog[text_of(entry, "name")] = std::move(rec);
    }
    for (const auto& preset : MOLECULES) {
        Json rec = Json::object();
        rec["smiles"] = preset.smiles;
        rec["formula"] = preset.formula;
        rec["charge"] = preset.charge;
        rec["spin"] = preset.spin;
        if (!preset.category.empty()) rec["category"] = preset.category;
        catalog[preset.name] = std::move(rec);
    }
    return catalog;
}

// -------------------------------------------------------------------- names

bool text_input_changed_for_persistence(Json& state, std::string_view key, std::string_view value) {
    // The digest is kept per text box. Clearing the box empties the slot and returns false, so
    // text entered again later counts as new. Only the trimmed text is hashed, so whitespace-only
    // edits do not count.
    std::string slot = "_persist_input_digest_" + std::string(key);
    std::string text = strip(value);
    if (text.empty()) {
        state[slot] = "";
        return false;
    }
    std::string digest = sha256_hex(text);
    if (state.contains(slot) && state[slot].is_string() && state[slot].get<std::string>() == digest) return false;
    state[slot] = digest;
    return true;
}

void unique_names(std::vector<Json>& specs) {
    std::map<std::string, int> seen;
    for (auto& spec : specs) {
        std::string base = text_of(spec, "name");
        if (base.empty()) base = "molecule";
        // The counter runs per original name; the first occurrence keeps its name, and later ones
        // get "-2", "-3" and so on.
        int n = ++seen[base];
        spec["name"] = n == 1 ? base : base + "-" + std::to_string(n);
    }
}

}  // namespace bx
