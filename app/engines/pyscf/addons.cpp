// The add-ons that hand the final structure to an outside program: ORCA
// Raman, Gaussian G3MP2 and ORCA NBO. Without the program the input file is
// left for the user and nothing is invented.
#include "engines/pyscf/pyscf.h"

#include "core/catalogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace bx {
namespace {

// The string under key, or the fallback when obj is not an object, lacks the key or holds another
// type; a number under "basis" falls back too.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
    return fallback;
}

// The number under key, or the fallback; a string such as "4" is not parsed and gives the
// fallback.
long long int_or(const Json& obj, const char* key, long long fallback) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_number()) return obj[key].get<long long>();
    return fallback;
}

struct OrcaResources {
    long long nprocs, maxcore;
};

// Threads become the process count (at least 1) and the memory budget is split per process with a
// floor of 100 MB: 4 threads and 4000 MB give maxcore 1000; 64 threads and 4000 MB give 62, raised
// to 100.
OrcaResources orca_resources(const Json& config) {
    long long nprocs = std::max<long long>(1, int_or(config, "threads", 1));
    long long memory = int_or(config, "max_memory_mb", 4000);
    return {nprocs, std::max<long long>(100, memory / nprocs)};
}

// A method outside ORCA_METHODS becomes B3LYP rather than failing, so an input file is always
// written.
std::string orca_method(const Json& config) {
    std::string method = text_or(config, "method", "B3LYP");
    return contains(ORCA_METHODS, method) ? method : "B3LYP";
}

// The charge and multiplicity pair of the coordinate block header, "0 1" when both are absent.
std::string charge_mult(const Json& spec) {
    return std::to_string(int_or(spec, "charge", 0)) + " " + std::to_string(int_or(spec, "multiplicity", 1));
}

// The status record shared by the three add-ons; callers add input_file, output_file and other
// keys to it.
Json status_record(const std::string& name, const std::string& status, const std::string& message) {
    Json meta;
    meta["name"] = name;
    meta["status"] = status;
    meta["message"] = message;
    return meta;
}

// Fortran double-precision exponents use D, as in 1.5D-03; they are turned into E so stod can read
// them.
double fortran_number(std::string text) {
    for (char& c : text)
        if (c == 'D' || c == 'd') c = 'E';
    return std::stod(text);
}

}  // namespace

// One line per atom: the symbol left-aligned in two columns, then each coordinate with ten
// decimals and a space reserved for the sign. symbols and coords are indexed together, so symbols
// needs at least as many entries as coords.
std::string addon_atom_lines(const AddonAtoms& atoms) {
    std::string out;
    char line[160];
    for (size_t i = 0; i < atoms.coords.size(); ++i) {
        const auto& c = atoms.coords[i];
        std::snprintf(line, sizeof line, "%-2s % .10f % .10f % .10f\n", atoms.symbols[i].c_str(), c[0], c[1], c[2]);
        out += line;
    }
    return out;
}

Json parse_raman_rows(const std::string& output) {
    static const std::regex row_re(
        R"(^\s*(\d+)\s*:\s*(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s*$)");
    Json rows = Json::array();
    std::istringstream in(output);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, row_re)) continue;
        Json row;
        row["Mode"] = std::stoll(m[1].str());
        row["Frequency (cm-1)"] = std::stod(m[2].str());
        row["Raman Activity"] = std::stod(m[3].str());
        row["Depolarization"] = std::stod(m[4].str());
        rows.push_back(std::move(row));
    }
    return rows;
}

Json parse_g3mp2_values(const std::string& output) {
    // The capture needs a decimal point, so integers are not matched; an optional exponent with D
    // or E may follow.
    static const char* number = R"((-?\d+\.\d+(?:[DEde][+-]?\d+)?))";
    // Matching ignores case. The energy pattern accepts "G3MP2 =" and "G3MP2 Energy =" but not
    // "G3MP2 Enthalpy =", so the two keys never capture the same line.
    static const std::vector<std::pair<const char*, std::regex>> patterns = {
        {"g3mp2_energy_h", std::regex(std::string(R"(G3MP2(?:\s+Energy)?\s*=\s*)") + number, std::regex::icase)},
        {"g3mp2_enthalpy_h", std::regex(std::string(R"(G3MP2\s+Enthalpy\s*=\s*)") + number, std::regex::icase)},
        {"delta_hf",
         std::regex(std::string(R"((?:Delta\s*Hf|Heat\s+of\s+Formation)\s*=\s*)") + number, std::regex::icase)},
    };
    Json values = Json::object();
    for (const auto& [key, re] : patterns) {
        std::string last;
        // Every match is visited and the last one kept, so a value printed several times is taken
        // from its final appearance; a key with no match stays absent.
        for (auto it = std::sregex_iterator(output.begin(), output.end(), re); it != std::sregex_iterator(); ++it)
            last = (*it)[1].str();
        if (!last.empty()) values[key] = fortran_number(last);
    }
    return values;
}

AddonOutcome run_orca_raman_addon(const AddonAtoms& atoms, const Json& config, const Json& spec,
                                  const fs::path& molecule_folder, const std::atomic<bool>& stop,
                                  const fs::path& progress_log) {
    (void)progress_log;
    auto res = orca_resources(config);
    fs::path input = molecule_folder / "addon_raman_orca.inp";
    fs::path output = molecule_folder / "addon_raman_orca.out";
    // The route combines the method, the basis (def2-SVP by default), Freq and TightSCF, and
    // %elprop Polar 1 asks for the polarizability. The file is written before the program is
    // looked up, so the user gets it either way.
    std::string text = "! " + orca_method(config) + " " + text_or(config, "basis", "def2-SVP") + " Freq TightSCF\n" +
                       "%pal nprocs " + std::to_string(res.nprocs) + " end\n" + "%maxcore " +
                       std::to_string(res.maxcore) + "\n" + "%elprop Polar 1 end\n" + "* xyz " + charge_mult(spec) +
                       "\n" + addon_atom_lines(atoms) + "*\n";
    write_text_atomic(input, text);
    AddonOutcome out;
    fs::path orca = find_program("orca");
    // Without the program the status is input_generated and rows stay the empty array AddonOutcome
    // starts with.
    if (orca.empty()) {
        out.meta = status_record("Raman", "input_generated", "ORCA tidak ditemukan; input Raman sudah dibuat.");
        out.meta["input_file"] = input.string();
        return out;
    }
    // The stop flag is passed on to the run. The row count in the message is whatever the parser
    // found, so zero rows still report completed.
    run_process_interruptible({orca.string(), input.string()}, molecule_folder, output, stop);
    out.rows = parse_raman_rows(read_text_file(output));
    out.meta = status_record("Raman", "completed",
                             "ORCA Raman selesai; " + std::to_string(out.rows.size()) + " baris diparsing.");
    out.meta["input_file"] = input.string();
    out.meta["output_file"] = output.string();
    return out;
}

Json run_g3mp2_addon(const AddonAtoms& atoms, const Json& spec, const fs::path& molecule_folder,
                     const std::atomic<bool>& stop, const fs::path& progress_log) {
    (void)progress_log;
    fs::path input = molecule_folder / "addon_g3mp2.gjf";
    fs::path output = molecule_folder / "addon_g3mp2.out";
    // Route, title and charge-multiplicity sections are separated by blank lines and the atoms end
    // with one. The checkpoint name is relative, so it lands in molecule_folder, the process's
    // working directory.
    std::string text = "%chk=addon_g3mp2.chk\n#p G3MP2\n\nG3MP2 add-on generated by BEXALUNE V2.5.1\n\n" +
                       charge_mult(spec) + "\n" + addon_atom_lines(atoms) + "\n";
    write_text_atomic(input, text);
    fs::path program;
    // The first of these names found wins, in this order.
    for (const char* name : {"g16", "g09", "gaussian"}) {
        program = find_program(name);
        if (!program.empty()) break;
    }
    if (program.empty()) {
        Json meta = status_record(
            "ΔH f (g3mp2)", "input_generated",
            "Gaussian G3MP2 executable tidak ditemukan; input .gjf sudah dibuat. ΔHf tidak direkayasa.");
        meta["input_file"] = input.string();
        return meta;
    }
    std::error_code ec;
    // The old output is removed so a run that writes nothing cannot be parsed with an earlier
    // run's values; a missing file is ignored through ec.
    fs::remove(output, ec);
    SpawnOptions o;
    o.argv = {program.string()};
    o.cwd = molecule_folder;
    // The program reads its input from standard input, and its standard error is merged into the
    // output file.
    o.in = SpawnOptions::In::Pipe;
    o.out = SpawnOptions::Out::File;
    o.out_file = output;
    o.err = SpawnOptions::Err::ToOut;
    Process p = Process::spawn(o);
    {
        // The input is a few hundred bytes: it fits in the pipe at once.
        size_t done = 0;
        while (done < text.size()) {
            // Partial writes resume from done; a write that returns zero or an error stops the
            // feeding. stdin is closed in either case so the program sees end of input.
            ssize_t n = ::write(p.stdin_fd(), text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        p.close_stdin();
    }
    // Polled every 250 ms; on a stop, terminate is called with a five-second limit before
    // StopRequested is thrown, which the runner rethrows untouched.
    while (!p.poll()) {
        if (stop.load()) {
            p.terminate(std::chrono::seconds(5));
            throw StopRequested("G3MP2 dihentikan pengguna.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // poll now holds the exit code. A nonzero code marks the record failed, but the output is
    // still parsed.
    int code = *p.poll();
    Json meta = status_record("ΔH f (g3mp2)", code == 0 ? "completed" : "failed",
                              "G3MP2 selesai. Nilai ΔHf hanya diisi bila output Gaussian menyatakannya eksplisit.");
    meta["input_file"] = input.string();
    meta["output_file"] = output.string();
    std::string out_text;
    // An unreadable output leaves out_text empty, so no values are added and the record keeps only
    // the status and the file paths.
    try {
        out_text = read_text_file(output);
    } catch (const Error&) {
    }
    Json values = parse_g3mp2_values(out_text);
    // Parsed values become extra keys of the record: g3mp2_energy_h, g3mp2_enthalpy_h and
    // delta_hf, each only when found.
    for (auto it = values.begin(); it != values.end(); ++it) meta[it.key()] = it.value();
    return meta;
}

Json run_nbo_addon(const AddonAtoms& atoms, const Json& spec, const Json& config, const fs::path& molecule_folder,
                   const std::atomic<bool>& stop, const fs::path& progress_log) {
    (void)progress_log;
    auto res = orca_resources(config);
    // The basis is fixed at def2-TZPP whatever the config says; method and resources follow the
    // same rules as the Raman input.
    fs::path input = molecule_folder / "addon_nbo_def2-TZPP.inp";
    fs::path output = molecule_folder / "addon_nbo_def2-TZPP.out";
    std::string text = "! " + orca_method(config) + " def2-TZPP SP TightSCF NBO\n" + "%pal nprocs " +
                       std::to_string(res.nprocs) + " end\n" + "%maxcore " + std::to_string(res.maxcore) + "\n" +
                       "* xyz " + charge_mult(spec) + "\n" + addon_atom_lines(atoms) + "*\n";
    write_text_atomic(input, text);
    fs::path orca = find_program("orca");
    // NBOEXE must be set, non-empty and name an existing regular file. It is only checked here and
    // not passed to the run.
    const char* nbo = std::getenv("NBOEXE");
    std::error_code ec;
    bool nbo_ok = nbo && *nbo && fs::is_regular_file(nbo, ec);
    std::vector<std::string> missing;
    if (orca.empty()) missing.push_back("ORCA");
    if (!nbo_ok) missing.push_back("NBOEXE/NBO6-7");
    // Both requirements are listed when both are missing, as "ORCA, NBOEXE/NBO6-7"; the input file
    // is kept for the user.
    if (!missing.empty()) {
        std::string joined = missing[0];
        for (size_t i = 1; i < missing.size(); ++i) joined += ", " + missing[i];
        Json meta = status_record("NBO (def2-tzpp)", "input_generated",
                                  "Input NBO dibuat; belum dijalankan karena " + joined + " tidak tersedia.");
        meta["input_file"] = input.string();
        meta["basis"] = "def2-TZPP";
        return meta;
    }
    // The output is not parsed; the record only points at the two files.
    run_process_interruptible({orca.string(), input.string()}, molecule_folder, output, stop);
    Json meta = status_record("NBO (def2-tzpp)", "completed",
                              "ORCA/NBO selesai; lihat output lengkap untuk NPA/NBO/BD* dan donor-acceptor.");
    meta["input_file"] = input.string();
    meta["output_file"] = output.string();
    meta["basis"] = "def2-TZPP";
    return meta;
}

}  // namespace bx
