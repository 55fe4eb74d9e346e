#pragma once
// The computation view: its sidebar (molecule inputs and settings) and the
// main page (molecule list, previews, Run and Stop).
#include "core/json.h"
#include "structures/inputs.h"

namespace bx::ui {
class Container;
class Page;
}  // namespace bx::ui

namespace bx::pages {

// Values of one page run shared by the shell and the views.
struct PageRunValues {
    bool running = false;
    Json dependency_report = Json::object();
    Json backends = Json::object();
    Json gpu = Json::object();
    Json catalog = Json::object();  // molecule catalog: name -> record
};

// What the sidebar collected in this page run.
struct SidebarValues {
    std::vector<std::string> presets;
    std::string smiles_text, inchi_text, paths_text;
    std::vector<UploadedFile> uploads;  // direct uploader first, then the Open Babel one
    Json config = Json::object();  // the job configuration, keys in file order
    bool override_charge = false;
    int charge = 0;
    int multiplicity = 1;
    int seed = 20260820;
    bool preopt = true;
};

// Draws the molecule inputs and the computation settings into the sidebar.
SidebarValues draw_computation_sidebar(ui::Page& st, ui::Container& sidebar, const PageRunValues& run);
// The main computation page, after the sidebar.
void draw_computation_page(ui::Page& st, const SidebarValues& values, const PageRunValues& run);

// The job configuration from the sidebar's settings (keys and defaults of
// config.json); `gpu` is the GPU information.
Json build_config(const Json& widget_values, const Json& gpu);

}  // namespace bx::pages
