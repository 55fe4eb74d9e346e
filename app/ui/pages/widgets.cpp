// Small page pieces shared by every page: HTML frames, the copy button and
// info cards.
#include "ui/pages/widgets.h"

#include "core/files.h"
#include "core/json.h"
#include "ui/toolkit/toolkit.h"

#include <functional>

namespace bx::pages {

namespace {

// Each of the five characters that could open a tag or end a quoted attribute becomes an entity,
// and every other byte is copied unchanged, so UTF-8 emoji in icons pass through intact. For
// example `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void render_interactive_html(ui::Container& c, std::string_view html, int height) {
    // The HTML and its scripts run inside the frame rather than in the page. The frame takes the
    // caller's height and stretches across the container's width.
    c.iframe(html, {.height = height, .stretch = true});
}

std::string copy_button_id(std::string_view text, std::string_view key) {
    // The number is the text's hash reduced modulo 10,000,000, so it has at most seven digits.
    // Within one program run, the same text and key always give the same id. For example, key
    // "copy" with a hash remainder of 1234567 gives "copy_copy_1234567" before safe_slug.
    size_t number = std::hash<std::string_view>{}(text) % 10000000;
    return safe_slug("copy_" + std::string(key) + "_" + std::to_string(number));
}

void copy_text_component(ui::Container& c, std::string_view text, std::string_view label, std::string_view key) {
    // The id names both the button and its message span, and it is spliced into the script's
    // getElementById calls.
    const std::string id = copy_button_id(text, key);
    // The text travels as a JSON string, so nothing in it can end the script.
    std::string payload = dump_json(Json(std::string(text)), -1);
    // Each "</" becomes "<\/", which a JavaScript string reads back as the same two characters.
    // The search resumes three characters later, past the inserted text, so a replacement is never
    // found again.
    for (size_t at = 0; (at = payload.find("</", at)) != std::string::npos; at += 3) payload.replace(at, 2, "<\\/");
    // In a secure context the script copies with navigator.clipboard. Otherwise, or when that
    // promise fails, it selects a hidden off-screen textarea and calls execCommand('copy'). Either
    // path shows "Tersalin" or "Gagal menyalin" for 1800 ms. Only the label is HTML-escaped here,
    // because the text travels as the JSON payload.
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
        "body{margin:0;font-family:sans-serif}"
        ".row{display:flex;justify-content:flex-end;align-items:center;gap:8px;height:38px}"
        "button{padding:4px 12px;border:1px solid #cbd5e1;border-radius:6px;background:#fff;cursor:pointer}"
        ".msg{font-size:13px;color:#475569;min-width:7em;text-align:right}"
        "</style></head><body><div class=\"row\"><span class=\"msg\" id=\"" + id + "_msg\"></span>"
        "<button id=\"" + id + "\">" + html_escape(label) + "</button></div><script>\n"
        "(function(){var text=" + payload + ";var msg=document.getElementById('" + id + "_msg');\n"
        "function show(t){msg.textContent=t;setTimeout(function(){msg.textContent='';},1800);}\n"
        "function fallback(){try{var ta=document.createElement('textarea');ta.value=text;"
        "ta.setAttribute('readonly','');ta.style.position='fixed';ta.style.left='-9999px';ta.style.top='0';"
        "document.body.appendChild(ta);ta.select();var ok=document.execCommand('copy');"
        "document.body.removeChild(ta);show(ok?'Tersalin':'Gagal menyalin');}catch(e){show('Gagal menyalin');}}\n"
        "document.getElementById('" + id + "').addEventListener('click',function(){\n"
        "if(navigator.clipboard&&window.isSecureContext){navigator.clipboard.writeText(text)"
        ".then(function(){show('Tersalin');},fallback);}else{fallback();}});})();\n"
        "</script></body></html>";
    // A height of 42 leaves room for the 38px-high row that the style sheet sets.
    c.iframe(html, {.height = 42, .stretch = true});
}

// Icon, title and body are all escaped, so the markdown element, which has HTML enabled, renders
// no markup except the card's own divs.
void zv_info_card(ui::Container& c, std::string_view title, std::string_view body, std::string_view icon) {
    c.markdown("<div style=\"border:1px solid #cbd5e1;border-radius:12px;padding:14px 16px;margin:6px 0;"
               "background:linear-gradient(135deg,#eff6ff 0%,#ecfdf5 100%)\"><div style=\"font-weight:700;"
               "margin-bottom:6px\">" +
                   html_escape(icon) + " " + html_escape(title) + "</div><div>" + html_escape(body) + "</div></div>",
               true);
}

}  // namespace bx::pages
