#pragma once
// The frame every page run shares: set-up, title, navigation over the eight
// views, the information pages, and two small HTML helpers other pages use.
#include "ui/pages/widgets.h"

#include <string>
#include <string_view>
#include <vector>

namespace bx::ui {
class Container;
class Page;
}  // namespace bx::ui

namespace bx::pages {

extern const std::vector<std::string> VIEWS;  // navigation order
inline constexpr const char* ZV_RESULTS_VIEW = "\U0001F4DA Hasil Pekerjaan";
inline constexpr const char* ZV_CHATGPT_VIEW = "\U0001F9E0 Analisis ChatGPT";

// The whole application page.
void draw_app(ui::Page& st);

void render_tujuan_page(ui::Page& st);
void render_penggunaan_page(ui::Page& st);

}  // namespace bx::pages
