#pragma once
// Small page pieces shared by every page.
#include <string>
#include <string_view>

namespace bx::ui {
class Container;
}

namespace bx::pages {

// HTML with its scripts in an isolated, full-width frame.
void render_interactive_html(ui::Container& c, std::string_view html, int height);
// A copy button with "Tersalin" / "Gagal menyalin" feedback.
void copy_text_component(ui::Container& c, std::string_view text, std::string_view label = "\U0001F4CB Salin",
                         std::string_view key = "copy");
std::string copy_button_id(std::string_view text, std::string_view key);
// A bordered card with a soft gradient: "{icon} {title}" and the body.
void zv_info_card(ui::Container& c, std::string_view title, std::string_view body,
                  std::string_view icon = "\U0001F539");

}  // namespace bx::pages
