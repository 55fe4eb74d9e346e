#pragma once
// What this machine offers the workbench: the private Python environment of
// the PySCF helper and its packages, outside engines, a GPU, and the host
// helpers (WSL detection, opening a folder, finding MOPAC).
#include "json.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bx {

// The private Python environment: BEXALUNE_VENV, else the source tree's
// .venv when this binary was built from one that has it, else
// DATA_DIR/runtime-venv.
std::filesystem::path runtime_venv();
std::filesystem::path runtime_python();  // <venv>/bin/python

// Which of the modules import in the private environment. One interpreter
// start for all of them, cached for a few seconds so page runs stay fast.
std::vector<bool> modules_available(const std::vector<std::string>& modules);
bool module_available(const std::string& module);

// The first of the names found on PATH, or empty.
std::filesystem::path executable_available(const std::vector<std::string>& names);
std::filesystem::path find_mopac_executable();
std::filesystem::path active_conda_manager();

// (ok, detail). detail: the last 4,000 characters of output and of error
// output, joined by a line feed, or "returncode={code}" when both are empty.
std::pair<bool, std::string> run_install_command(const std::vector<std::string>& argv, int timeout_seconds);
std::pair<bool, std::string> install_pip_package(const std::string& name);
std::pair<bool, std::string> install_conda_package(const std::string& name);

// Label -> {ok, action, detail}. Installs what is missing and can be
// installed; may take many minutes. `compiled` lists the libraries linked
// into the program (label, version), always present.
Json auto_install_runtime_dependencies(const std::vector<std::pair<std::string, std::string>>& compiled = {});

Json detect_gpu_info();  // detected, name, count, cuda_visible_devices, gpu4pyscf
Json backend_status();   // label -> bool, in display order

bool is_wsl_environment();
// (ok, the path shown to the user, or the error).
std::pair<bool, std::string> open_folder_os(const std::filesystem::path& folder);

}  // namespace bx
