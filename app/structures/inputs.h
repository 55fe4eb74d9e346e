#pragma once
// Molecule inputs of the computation page (SMILES box, InChI box, local
// paths, uploads) and the persistent molecule catalog upload_molekul.json.
//
// Concurrency: every read-change-write of the catalog holds an exclusive
// lock (a mutex in this process and flock on "upload_molekul.json.lock" in
// the data folder, for other processes), and the file is replaced whole
// (temporary file, rename), so concurrent sessions lose no entry and readers
// never see half a file.
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx {

struct ParsedInputs {
    std::vector<Json> specs;          // molecule specs, in input order
    std::vector<std::string> errors;  // one line per failed line or file
    bool catalog_changed = false;     // uploads only: something was written
};

struct UploadedFile {
    std::string name;
    std::string data;  // raw bytes
};

// One identifier per line; "#" lines and blank lines are skipped but counted.
ParsedInputs parse_smiles_lines(std::string_view text, int random_seed, bool preopt);
ParsedInputs parse_inchi_lines(std::string_view text, int random_seed, bool preopt);
// One path per line, surrounding double quotes removed; no comment lines.
ParsedInputs parse_local_paths(std::string_view text, int random_seed, bool preopt);
// Reads, builds and persists each file at once.
ParsedInputs parse_uploads(const std::vector<UploadedFile>& files, int random_seed, bool preopt);

// data_dir()/upload_molekul.json
std::filesystem::path upload_molecules_file();
// Copies a catalog lying beside the program into the data folder when the
// data folder has none yet; errors are ignored.
void adopt_catalog_beside_program(const std::filesystem::path& program_dir);

// Entry records of the catalog file (list or {"molecules": [...]}), filtered.
Json load_uploaded_molecules();

// (catalog name, changed). Source types: smiles, inchi, local_file, upload, jsmol.
std::pair<std::string, bool> persist_molecule_spec(const Json& spec, std::string_view source_type,
                                                   std::string_view source_ref = "",
                                                   std::string_view source_filename = "",
                                                   std::optional<std::string_view> raw_bytes = std::nullopt);
// Persists each spec with its "source" as reference and renames it to its catalog name.
bool persist_input_specs(std::vector<Json>& specs, std::string_view source_type);
std::pair<std::string, bool> persist_uploaded_spec(const Json& spec, const std::string& source_filename,
                                                   std::string_view raw_bytes);

// Ordered map catalog name -> record: persisted entries in file order, then the presets.
Json build_molecule_catalog();

// True once per new non-empty content of a text box; `state` is the
// session's key/value store ("_persist_input_digest_{key}").
bool text_input_changed_for_persistence(Json& state, std::string_view key, std::string_view value);

// "A", "A", "A" -> "A", "A-2", "A-3" (empty names count as "molecule").
void unique_names(std::vector<Json>& specs);

// Helpers with their own rules, public for the deck and the editor.
std::string persisted_source_label(std::string_view source_type);
std::string unique_persisted_name(std::string_view base_name, const Json& entries, std::string_view source_type);
std::string persistent_spec_digest(const Json& spec, std::string_view source_type, std::string_view source_ref,
                                   std::optional<std::string_view> raw_bytes = std::nullopt);
std::string sha256_hex(std::string_view data);

}  // namespace bx
