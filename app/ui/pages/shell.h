#pragma once
// The frame every page run shares: set-up, title, navigation over the eight
// views, the information pages, and two small HTML helpers other pages use.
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

// HTML with its scripts in an isolated, full-width frame.
void render_interactive_html(ui::Container& c, std::string_view html, int height);
// A copy button with "Tersalin" / "Gagal menyalin" feedback.
void copy_text_component(ui::Container& c, std::string_view text, std::string_view label = "\U0001F4CB Salin",
                         std::string_view key = "copy");
std::string copy_button_id(std::string_view text, std::string_view key);
// A bordered card with a soft gradient: "{icon} {title}" and the body.
void zv_info_card(ui::Container& c, std::string_view title, std::string_view body,
                  std::string_view icon = "\U0001F539");

void render_tujuan_page(ui::Page& st);
void render_penggunaan_page(ui::Page& st);

}  // namespace bx::pages
