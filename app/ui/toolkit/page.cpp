// Page runs: session state, elements, widgets, containers, fragments,
// dialogs, and the runner that applies a browser event and runs the page.
//
// Sections: helpers · SessionState · Run · widget skeleton · elements ·
// widgets · layout · Page · Runner.
//
// Widget state rules, in order of precedence:
//   value written by page code (in session state) before the widget is drawn
//   value sent by the browser (applied before the run, after validation)
//   the widget's default (stored on first draw)
// A stored value that no longer fits the widget (an option that vanished, a
// number outside new bounds) falls back to the default. Widgets not drawn in
// a completed run lose their state; a run ended by an exception or rerun()
// drops nothing.
#include "ui/toolkit/internal.h"

#include "core/errors.h"

#include <algorithm>
#include <set>
#include <cmath>
#include <cstdio>
#include <random>

namespace bx::ui {

// ---------------------------------------------------------------- helpers

std::string random_id() {
    // A single random_device is shared by all threads, and the mutex serialises draws from it.
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    std::string out;
    static const char* hex = "0123456789abcdef";
    // There are eight 32-bit draws, and each is written as eight hex digits, giving 64 characters.
    // Within a word the low byte comes first, high nibble before low nibble. For example,
    // 0x0000ABCD is written "cdab0000".
    for (int i = 0; i < 8; ++i) {
        uint32_t word = device();
        for (int j = 0; j < 4; ++j) {
            out += hex[(word >> 4) & 0xF];
            out += hex[word & 0xF];
            word >>= 8;
        }
    }
    return out;
}

// This is 64-bit FNV-1a: xor in each byte, then multiply by the FNV prime. Passing one hash as the
// next call's seed chains two inputs, as media_url does. Empty data returns the seed unchanged.
uint64_t fnv1a(std::string_view data, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

namespace {

std::string hex64(uint64_t v) {
    char buf[17];
    // The value is zero-padded to exactly 16 lowercase hex digits.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

const char* visibility_name(LabelVisibility v) {
    switch (v) {
        case LabelVisibility::hidden: return "hidden";
        case LabelVisibility::collapsed: return "collapsed";
        // Every value other than hidden and collapsed is sent as visible.
        default: return "visible";
    }
}

Json strings_json(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// A value that is not a string never matches, so a stored number or null can never pass as a
// choice.
bool contains_string(const Json& options, const Json& value) {
    if (!value.is_string()) return false;
    for (const auto& o : options)
        if (o == value) return true;
    return false;
}

// NaN and infinities are not integral. For example, 2.0 passes and 2.5 does not.
bool is_integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

}  // namespace

// ---------------------------------------------------------------- SessionState

bool SessionState::contains(const std::string& key) const { return slots_.count(key) > 0; }
// Erasing a key that is not there does nothing.
void SessionState::erase(const std::string& key) { slots_.erase(key); }

std::vector<std::string> SessionState::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : slots_) out.push_back(k);
    return out;
}

void SessionState::set(const std::string& key, Json value) {
    Slot& slot = slots_[key];
    // Any object held in the slot is cleared first, so get() on this key works afterwards. A
    // missing key gets a new slot.
    slot.object.reset();
    slot.json = std::move(value);
}

// get() throws both for a missing key and for a slot that holds an object. get_or below never
// throws.
const Json& SessionState::get(const std::string& key) const {
    auto it = slots_.find(key);
    if (it == slots_.end()) throw Error("Session state tidak memiliki key '" + key + "'.");
    if (it->second.object.has_value()) throw Error("Session state key '" + key + "' berisi objek, bukan nilai JSON.");
    return it->second.json;
}

// Both a missing key and a slot holding an object give back the fallback.
Json SessionState::get_or(const std::string& key, Json fallback) const {
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second.object.has_value()) return fallback;
    return it->second.json;
}

// ---------------------------------------------------------------- Run

int Page::Run::add(int parent, Json el, bool container, std::string path) {
    Node node;
    node.el = std::move(el);
    node.container = container;
    // Containers take the given path, or the parent's path when none is given. Leaf elements have
    // no path, since only containers scope widget ids.
    node.path = container ? (path.empty() ? nodes[static_cast<size_t>(parent)].path : std::move(path)) : std::string();
    nodes.push_back(std::move(node));
    int index = static_cast<int>(nodes.size()) - 1;
    // The parent is looked up only after push_back, because growing the vector can move every
    // node. A reference taken earlier could dangle.
    Node& p = nodes[static_cast<size_t>(parent)];
    // A parent marked single (from empty()) keeps only its newest child, so each draw replaces the
    // one before.
    if (p.single) p.children.clear();
    p.children.push_back(index);
    return index;
}

// The tree is rebuilt recursively from node 0, 1 or 2. Children are nested only under containers,
// in the order they were added.
Json Page::Run::serialise(int index) const {
    const Node& node = nodes[static_cast<size_t>(index)];
    Json el = node.el;
    if (node.container) {
        Json children = Json::array();
        for (int c : node.children) children.push_back(serialise(c));
        el["children"] = std::move(children);
    }
    return el;
}

std::string Page::Run::media_url(const std::string& data, std::string_view mime, std::string_view file_name,
                                 bool attachment) {
    std::string tag;
    // The tag mixes the MIME type, the file name and the attachment flag into the hash. The same
    // bytes offered under another name or type therefore get their own entry and URL.
    tag.append(mime).append("\n").append(file_name).append(attachment ? "\n1\n" : "\n0\n");
    // The data size is xored into the high bits of the content hash.
    const uint64_t content = fnv1a(data, fnv1a(tag)) ^ (static_cast<uint64_t>(data.size()) << 40);
    std::lock_guard lock(session.media_mutex);
    std::shared_ptr<Media> media;
    auto known = session.media_by_content.find(content);
    // Content seen before reuses its entry and random id. An image drawn again on later runs
    // therefore keeps the same URL.
    if (known != session.media_by_content.end()) {
        auto it = session.media.find(known->second);
        if (it != session.media.end()) media = it->second;
    }
    if (!media) {
        media = std::make_shared<Media>();
        media->id = random_id();
        // The bytes are copied into a shared string, so a download request can keep serving them
        // after the entry leaves the map.
        media->data = std::make_shared<const std::string>(data);
        media->mime = std::string(mime);
        media->file_name = std::string(file_name);
        media->attachment = attachment;
        session.media[media->id] = media;
        session.media_by_content[content] = media->id;
    }
    // finish_full_run keeps an entry only while this stamp is the current run or the one before
    // it.
    media->last_run = session.run_count;
    // An empty file name is sent as "file". The name is percent-encoded to make a single path
    // segment.
    return "/_bx/media/" + media->id + "/" + percent_encode(file_name.empty() ? std::string_view("file") : file_name);
}

// ---------------------------------------------------------------- widget skeleton

namespace {

// One widget call, the same skeleton for every kind: identity, duplicate
// check, value from state (or default), spec for later checks, element.
struct WidgetCall {
    std::string kind;
    std::string_view label;
    // key refers to the caller's option string, so a WidgetCall is only used during the widget
    // call that builds it.
    const std::string& key;
    Json ident;     // arguments that make up the identity when there is no key
    Json spec;      // what a browser value is checked against
    Json fallback;  // default value
    Callback callback;
    bool disabled = false;
    Json props = Json::object();
};

using Fits = bool (*)(const Json& spec, const Json& value, Session& session);

// The id is the key if there is one. Otherwise it is "$$kind-" followed by a hash of kind, label,
// identity arguments and container path, joined by \x1f so fields cannot run into each other. Two
// unkeyed "OK" buttons in st.columns(2) therefore differ by path, "/c2:0" versus "/c2:1".
Json draw_widget(Page::Run& run, int parent, WidgetCall w, Fits fits) {
    const Node& p = run.nodes[static_cast<size_t>(parent)];
    std::string id = w.key;
    if (id.empty()) {
        std::string ident = w.kind + "\x1f" + std::string(w.label) + "\x1f" + w.ident.dump() + "\x1f" + p.path;
        id = "$$" + w.kind + "-" + hex64(fnv1a(ident));
    }
    // Ids may appear only once per run. A repeated key and a repeated unkeyed widget get different
    // messages.
    if (!run.seen.insert(id).second) {
        if (!w.key.empty())
            throw Error("Key widget ganda: '" + w.key + "'. Setiap widget memerlukan key yang unik.");
        throw Error("Widget " + w.kind + " '" + std::string(w.label) +
                    "' muncul lebih dari sekali dengan argumen yang sama; beri masing-masing key yang unik.");
    }
    Json value;
    if (w.kind == "button") {
        // A button is true only in the run whose triggers hold its id, meaning the run right after
        // a validated click. Writing it to state lets page code read it under the same id, but
        // callback runs skip the write.
        value = run.triggers.count(id) > 0;
        if (!run.callback_mode) run.session.state.set(id, value);
    } else {
        Json stored = run.session.state.get_or(id, nullptr);
        // contains() is checked separately because get_or returns null both for a missing key and
        // for a stored null. A stored value that no longer fits the spec is replaced by the
        // default and saved.
        if (run.session.state.contains(id) && fits(w.spec, stored, run.session)) {
            value = stored;
        } else {
            value = w.fallback;
            run.session.state.set(id, value);
        }
    }
    // The spec is what Runner::validate checks the next browser value against. Its fragment field
    // decides whether a change re-runs only that fragment.
    WidgetSpec spec;
    spec.kind = w.kind;
    spec.spec = w.spec;
    spec.callback = std::move(w.callback);
    spec.fragment = run.current_fragment();
    spec.disabled = w.disabled;
    run.widgets[id] = std::move(spec);

    // The kind-specific props become the element, and the common fields are added on top.
    Json el = std::move(w.props);
    el["k"] = w.kind;
    el["id"] = id;
    el["label"] = std::string(w.label);
    el["value"] = value;
    if (w.disabled) el["disabled"] = true;
    run.add(parent, std::move(el));
    return value;
}

void common_props(Json& props, const std::string& help, LabelVisibility lv) {
    // Only values that differ from the defaults are sent, which keeps elements small.
    if (!help.empty()) props["help"] = help;
    if (lv != LabelVisibility::visible) props["lv"] = visibility_name(lv);
}

bool fits_bool(const Json&, const Json& v, Session&) { return v.is_boolean(); }
bool fits_choice(const Json& spec, const Json& v, Session&) {
    // An empty string counts as a choice only when the spec allows "none", meaning no default
    // index was given or the list is empty.
    if (v.is_string() && v.get<std::string>().empty() && spec.value("none", false)) return true;
    return contains_string(spec["options"], v);
}
bool fits_multi(const Json& spec, const Json& v, Session&) {
    if (!v.is_array()) return false;
    for (const auto& x : v)
        if (!contains_string(spec["options"], x)) return false;
    return true;
}
// The number must be finite, integral when "int" is set, and inside any min and max present.
bool fits_number(const Json& spec, const Json& v, Session&) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    if (spec.value("int", false) && !is_integral(d)) return false;
    if (spec.contains("min") && d < spec["min"].get<double>()) return false;
    if (spec.contains("max") && d > spec["max"].get<double>()) return false;
    return true;
}
bool fits_text(const Json& spec, const Json& v, Session&) {
    if (!v.is_string()) return false;
    int max_chars = spec.value("max_chars", 0);
    // The limit counts bytes and allows four per character, the longest UTF-8 sequence. For
    // example, max_chars 10 allows 40 bytes, and 0 means no limit.
    return max_chars == 0 || v.get<std::string>().size() <= static_cast<size_t>(max_chars) * 4;
}
// Each entry must still name an upload held by the session, so a stored list that refers to
// dropped files falls back to the empty default.
bool fits_files(const Json&, const Json& v, Session& session) {
    if (!v.is_array()) return false;
    for (const auto& f : v)
        if (!f.is_object() || !f.contains("file_id") || !session.uploads.count(f["file_id"].get<std::string>()))
            return false;
    return true;
}
// Edits are {"edited_rows": {"<row index>": {column: value}}}.
bool fits_edits(const Json&, const Json& v, Session&) {
    // Row keys must be one to nine digits, which keeps every key within what std::stoul in
    // data_editor can parse.
    if (!v.is_object() || !v.contains("edited_rows") || !v["edited_rows"].is_object()) return false;
    for (auto it = v["edited_rows"].begin(); it != v["edited_rows"].end(); ++it) {
        const std::string& key = it.key();
        if (key.empty() || key.size() > 9 || !std::all_of(key.begin(), key.end(), ::isdigit) || !it.value().is_object())
            return false;
    }
    return true;
}
// Every index must lie in [0, count). For example, a two-row table accepts 0 and 1 only.
bool fits_selection(const Json& spec, const Json& v, Session&) {
    if (!v.is_object() || !v.contains("rows") || !v["rows"].is_array()) return false;
    for (const auto& r : v["rows"])
        if (!r.is_number_integer() || r.get<long long>() < 0 || r.get<long long>() >= spec.value("count", 0LL))
            return false;
    return true;
}
// A component's value is whatever the component sent, so any stored value is kept.
bool fits_any(const Json&, const Json&, Session&) { return true; }

}  // namespace

// ---------------------------------------------------------------- elements

#define BX_RUN (page_->run_)

// Markdown text goes to the browser unchanged. The html flag is added only when the caller allows
// HTML.
void Container::markdown(std::string_view text, bool unsafe_allow_html) {
    Json el{{"k", "markdown"}, {"text", std::string(text)}};
    if (unsafe_allow_html) el["html"] = true;
    BX_RUN->add(node_, std::move(el));
}
// Title, header and subheader are one heading kind at levels 1, 2 and 3.
void Container::title(std::string_view text) { BX_RUN->add(node_, {{"k", "heading"}, {"level", 1}, {"text", std::string(text)}}); }
void Container::header(std::string_view text) { BX_RUN->add(node_, {{"k", "heading"}, {"level", 2}, {"text", std::string(text)}}); }
void Container::subheader(std::string_view text) { BX_RUN->add(node_, {{"k", "heading"}, {"level", 3}, {"text", std::string(text)}}); }
void Container::caption(std::string_view text) { BX_RUN->add(node_, {{"k", "caption"}, {"text", std::string(text)}}); }
void Container::text(std::string_view text) { BX_RUN->add(node_, {{"k", "text"}, {"text", std::string(text)}}); }
void Container::divider() { BX_RUN->add(node_, {{"k", "divider"}}); }

namespace {
// The icon field is left out when it is empty.
Json message(const char* level, std::string_view text, std::string_view icon) {
    Json el{{"k", "alert"}, {"level", level}, {"text", std::string(text)}};
    if (!icon.empty()) el["icon"] = std::string(icon);
    return el;
}
}  // namespace

void Container::success(std::string_view t, std::string_view icon) { BX_RUN->add(node_, message("success", t, icon)); }
void Container::info(std::string_view t, std::string_view icon) { BX_RUN->add(node_, message("info", t, icon)); }
void Container::warning(std::string_view t, std::string_view icon) { BX_RUN->add(node_, message("warning", t, icon)); }
void Container::error(std::string_view t, std::string_view icon) { BX_RUN->add(node_, message("error", t, icon)); }
// Only what() is shown, not the exception's type.
void Container::exception(const std::exception& e) {
    BX_RUN->add(node_, {{"k", "exception"}, {"text", std::string(e.what())}});
}
void Container::code(std::string_view text, std::string_view language) {
    BX_RUN->add(node_, {{"k", "code"}, {"text", std::string(text)}, {"language", std::string(language)}});
}
void Container::json(const Json& value, bool expanded) {
    // The value is sent as JSON text indented by two spaces, with the expanded flag alongside.
    BX_RUN->add(node_, {{"k", "json"}, {"text", dump_json(value, 2)}, {"expanded", expanded}});
}
void Container::metric(std::string_view label, std::string_view value, std::string_view delta) {
    BX_RUN->add(node_, {{"k", "metric"}, {"label", std::string(label)}, {"value", std::string(value)},
                        {"delta", std::string(delta)}});
}
void Container::chart(std::string_view kind, const Json& series, std::string_view x_label, std::string_view y_label,
                      int height) {
    // Only finite points travel: the browser needs no rules for gaps.
    Json clean = Json::array();
    for (const auto& s : series) {
        // A series that is not an object with array x and y is dropped entirely.
        if (!s.is_object() || !s.contains("x") || !s.contains("y") || !s["x"].is_array() || !s["y"].is_array()) continue;
        Json x = Json::array(), y = Json::array();
        // Points are read pairwise up to the shorter array. A pair is kept or dropped as a whole,
        // so x and y stay aligned. For example, x [1,2,3] and y [5,NaN] become x [1] and y [5].
        for (size_t i = 0; i < s["x"].size() && i < s["y"].size(); ++i) {
            const Json& a = s["x"][i];
            const Json& b = s["y"][i];
            if (!a.is_number() || !b.is_number()) continue;
            double av = a.get<double>(), bv = b.get<double>();
            if (!std::isfinite(av) || !std::isfinite(bv)) continue;
            x.push_back(av);
            y.push_back(bv);
        }
        // A series without a label gets an empty one.
        clean.push_back({{"label", s.value("label", std::string())}, {"x", x}, {"y", y}});
    }
    BX_RUN->add(node_, {{"k", "chart"}, {"kind", std::string(kind)}, {"series", clean},
                        {"x_label", std::string(x_label)}, {"y_label", std::string(y_label)}, {"height", height}});
}

void Container::progress(double fraction, std::string_view text) {
    // NaN and infinities become 0, and the value is then clamped. For example, 1.7 is sent as 1.0
    // and -0.2 as 0.
    if (!std::isfinite(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    BX_RUN->add(node_, {{"k", "progress"}, {"value", fraction}, {"text", std::string(text)}});
}
void Container::image(const std::string& png_bytes, const ImageOptions& opts) {
    // Images are always served inline as image/png named image.png, whatever bytes are passed.
    std::string url = BX_RUN->media_url(png_bytes, "image/png", "image.png", false);
    BX_RUN->add(node_, {{"k", "image"}, {"src", url}, {"caption", opts.caption}, {"width", opts.width}});
}

namespace {
// The columns are the union of keys over all object rows, each added the first time it is seen.
// Rows that are not objects add nothing.
Json table_columns(const Json& rows) {
    Json cols = Json::array();
    if (!rows.is_array()) return cols;
    std::set<std::string_view> seen;  // views into the rows, which outlive this call
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        for (auto it = row.begin(); it != row.end(); ++it)
            if (seen.insert(it.key()).second) cols.push_back(it.key());
    }
    return cols;
}
// Cells as the table shows them: numbers and text as they are, the rest
// (lists, objects, null) as compact JSON text.
Json table_cells(const Json& rows, const Json& cols) {
    Json out = Json::array();
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        Json cells = Json::array();
        for (const auto& c : cols) {
            const std::string& name = c.get_ref<const std::string&>();
            // A row that is not an object, or lacks the column, shows an empty cell.
            auto found = row.is_object() ? row.find(name) : row.end();
            if (!row.is_object() || found == row.end()) {
                cells.push_back(nullptr);
                continue;
            }
            const Json& v = *found;
            if (v.is_string() || v.is_boolean() || v.is_number_integer() || v.is_number_unsigned())
                cells.push_back(v);
            else if (v.is_number_float())
                cells.push_back(std::isfinite(v.get<double>()) ? float_repr(v.get<double>()) : json_str(v));
            else
                cells.push_back(v.is_null() ? Json(nullptr) : Json(dump_json(v, -1)));
        }
        out.push_back(std::move(cells));
    }
    return out;
}
}  // namespace

void Container::table(const Json& rows) {
    Json cols = table_columns(rows);
    BX_RUN->add(node_, {{"k", "table"}, {"columns", cols}, {"rows", table_cells(rows, cols)}});
}

std::vector<int> Container::dataframe(const Json& rows, const DataframeOptions& opts) {
    Json cols = table_columns(rows);
    Json cells = table_cells(rows, cols);
    // Without row selection the dataframe is a plain table. It keeps no state and returns an empty
    // list.
    if (!opts.select_single_row) {
        BX_RUN->add(node_, {{"k", "table"}, {"columns", cols}, {"rows", cells}, {"height", opts.height}});
        return {};
    }
    // The identity uses the columns and the row count, so an unkeyed dataframe whose shape changes
    // becomes a new widget. By default no row is selected.
    WidgetCall w{"dataframe", "", opts.key, {{"columns", cols}, {"rows", cells.size()}},
                 {{"count", cells.size()}}, {{"rows", Json::array()}}, opts.on_select};
    w.props = {{"columns", cols}, {"rows", cells}, {"height", opts.height}};
    Json value = draw_widget(*BX_RUN, node_, std::move(w), fits_selection);
    std::vector<int> out;
    // Every index has already passed fits_selection, so it is within the row count.
    for (const auto& r : value["rows"]) out.push_back(r.get<int>());
    return out;
}

void Container::iframe(std::string_view html, const FrameOptions& opts) {
    // All frame options are sent as they are, with no checks here.
    BX_RUN->add(node_, {{"k", "iframe"}, {"html", std::string(html)}, {"height", opts.height},
                        {"stretch", opts.stretch}, {"width", opts.width}, {"focusable", opts.focusable}});
}

void Container::link_button(std::string_view label, std::string_view url, const ButtonOptions& opts) {
    // A link button is a plain element. It has no id and no state, and clicking it is not an event
    // for the runner.
    Json el{{"k", "link_button"}, {"label", std::string(label)}, {"url", std::string(url)},
            {"primary", opts.primary}, {"full_width", opts.full_width}};
    if (opts.disabled) el["disabled"] = true;
    if (!opts.help.empty()) el["help"] = opts.help;
    BX_RUN->add(node_, std::move(el));
}

// ---------------------------------------------------------------- widgets

bool Container::button(std::string_view label, const ButtonOptions& opts) {
    // Help and primary are part of the identity, so changing either on an unkeyed button gives it
    // a new id. The default value is false.
    WidgetCall w{"button", label, opts.key, {{"help", opts.help}, {"primary", opts.primary}}, Json::object(), false,
                 opts.on_click, opts.disabled};
    w.props = {{"primary", opts.primary}, {"full_width", opts.full_width}};
    if (!opts.icon.empty()) w.props["icon"] = opts.icon;
    common_props(w.props, opts.help, LabelVisibility::visible);
    // A button's value comes from the triggers, never from the stored value, so fits_bool only
    // matters for the state write.
    return draw_widget(*BX_RUN, node_, std::move(w), fits_bool).get<bool>();
}

void Container::download_button(std::string_view label, std::string data, std::string_view file_name,
                                std::string_view mime, const DownloadOptions& opts) {
    // A download does not re-run the page; the link is the element.
    std::string url = BX_RUN->media_url(data, mime, file_name, true);
    Json el{{"k", "download_button"}, {"label", std::string(label)}, {"url", url},
            {"file_name", std::string(file_name)}, {"primary", opts.primary}, {"full_width", opts.full_width}};
    if (opts.disabled) el["disabled"] = true;
    if (!opts.help.empty()) el["help"] = opts.help;
    BX_RUN->add(node_, std::move(el));
}

namespace {
// The initial value is part of the identity, so changing the default of an unkeyed checkbox or
// toggle starts a new widget with fresh state.
bool bool_widget(Page::Run& run, int node, const char* kind, std::string_view label, bool value,
                 const WidgetOptions& opts) {
    WidgetCall w{kind, label, opts.key, {{"value", value}, {"help", opts.help}}, Json::object(), value,
                 opts.on_change, opts.disabled};
    common_props(w.props, opts.help, opts.label_visibility);
    return draw_widget(run, node, std::move(w), fits_bool).get<bool>();
}

std::string choice_widget(Page::Run& run, int node, const char* kind, std::string_view label,
                          const std::vector<std::string>& options, const ChoiceOptions& opts) {
    Json opt = strings_json(options);
    Json fallback = "";
    // With options {"A","B"}, index 1 gives "B" and index 5 throws. A negative index, or any index
    // with an empty list, gives "" as the default.
    if (opts.index >= 0 && static_cast<size_t>(opts.index) < options.size())
        fallback = options[static_cast<size_t>(opts.index)];
    else if (opts.index >= 0 && !options.empty())
        throw Error("Indeks " + std::to_string(opts.index) + " di luar pilihan widget '" + std::string(label) + "'.");
    // "none" records when "" is a valid value. fits_choice and validate both read it.
    Json spec{{"options", opt}, {"none", opts.index < 0 || options.empty()}};
    WidgetCall w{kind, label, opts.key, {{"options", opt}, {"index", opts.index}, {"help", opts.help}}, spec,
                 fallback, opts.on_change, opts.disabled};
    w.props = {{"options", opt}};
    if (opts.horizontal) w.props["horizontal"] = true;
    if (!opts.placeholder.empty()) w.props["placeholder"] = opts.placeholder;
    common_props(w.props, opts.help, opts.label_visibility);
    return draw_widget(run, node, std::move(w), fits_choice).get<std::string>();
}

Json number_widget(Page::Run& run, int node, std::string_view label, NumberOptions opts, bool integer,
                   bool slider = false) {
    if (slider) {
        // A slider needs both ends, so missing bounds become 0 and 100.
        if (!opts.min_value) opts.min_value = 0;
        if (!opts.max_value) opts.max_value = 100;
    }
    Json spec{{"int", integer}};
    if (opts.min_value) spec["min"] = *opts.min_value;
    if (opts.max_value) spec["max"] = *opts.max_value;
    double value = opts.value;
    // The default is clamped into the bounds, then rounded for integer widgets. For example, value
    // 7.6 with max 5 gives 5, and 2.5 with no bounds gives 3.
    if (opts.min_value) value = std::max(value, *opts.min_value);
    if (opts.max_value) value = std::min(value, *opts.max_value);
    // A step of zero or below becomes 1 for integers and 0.01 otherwise.
    double step = opts.step > 0 ? opts.step : (integer ? 1 : 0.01);
    Json fallback = integer ? Json(static_cast<long long>(std::llround(value))) : Json(value);
    std::string format = opts.format.empty() ? (integer ? "%d" : "%.2f") : opts.format;
    // The four kinds are what validate matches on to apply number checks.
    const char* kind = slider ? (integer ? "slider_int" : "slider") : (integer ? "number_int" : "number");
    WidgetCall w{kind, label, opts.key,
                 {{"spec", spec}, {"value", opts.value}, {"step", step}, {"format", format}, {"help", opts.help}},
                 spec, fallback, opts.on_change, opts.disabled};
    w.props = {{"step", step}, {"format", format}, {"int", integer}};
    if (opts.min_value) w.props["min"] = *opts.min_value;
    if (opts.max_value) w.props["max"] = *opts.max_value;
    w.props["k_input"] = "number";
    common_props(w.props, opts.help, opts.label_visibility);
    return draw_widget(run, node, std::move(w), fits_number);
}

std::string text_widget(Page::Run& run, int node, const char* kind, std::string_view label, const TextOptions& opts) {
    // max_chars 0 means no limit, both in fits_text and in validate.
    Json spec{{"max_chars", opts.max_chars}};
    WidgetCall w{kind, label, opts.key,
                 {{"value", opts.value}, {"max_chars", opts.max_chars}, {"help", opts.help},
                  {"placeholder", opts.placeholder}},
                 spec, opts.value, opts.on_change, opts.disabled};
    // Height, max_chars, password and placeholder are sent only when set.
    if (opts.height > 0) w.props["height"] = opts.height;
    if (opts.max_chars > 0) w.props["max_chars"] = opts.max_chars;
    if (opts.password) w.props["password"] = true;
    if (!opts.placeholder.empty()) w.props["placeholder"] = opts.placeholder;
    common_props(w.props, opts.help, opts.label_visibility);
    return draw_widget(run, node, std::move(w), fits_text).get<std::string>();
}
}  // namespace

bool Container::checkbox(std::string_view label, bool value, const WidgetOptions& opts) {
    return bool_widget(*BX_RUN, node_, "checkbox", label, value, opts);
}
bool Container::toggle(std::string_view label, bool value, const WidgetOptions& opts) {
    return bool_widget(*BX_RUN, node_, "toggle", label, value, opts);
}
std::string Container::radio(std::string_view label, const std::vector<std::string>& options, const ChoiceOptions& opts) {
    return choice_widget(*BX_RUN, node_, "radio", label, options, opts);
}
std::string Container::selectbox(std::string_view label, const std::vector<std::string>& options,
                                 const ChoiceOptions& opts) {
    return choice_widget(*BX_RUN, node_, "selectbox", label, options, opts);
}
std::string Container::select_slider(std::string_view label, const std::vector<std::string>& options,
                                     const ChoiceOptions& opts) {
    return choice_widget(*BX_RUN, node_, "select_slider", label, options, opts);
}

std::vector<std::string> Container::multiselect(std::string_view label, const std::vector<std::string>& options,
                                                const MultiselectOptions& opts) {
    Json opt = strings_json(options);
    Json fallback = Json::array();
    for (const auto& d : opts.default_values) {
        if (std::find(options.begin(), options.end(), d) == options.end())
            throw Error("Nilai bawaan '" + d + "' tidak ada di pilihan widget '" + std::string(label) + "'.");
        fallback.push_back(d);
    }
    WidgetCall w{"multiselect", label, opts.key,
                 {{"options", opt}, {"default", fallback}, {"help", opts.help}}, {{"options", opt}}, fallback,
                 opts.on_change, opts.disabled};
    w.props = {{"options", opt}};
    if (!opts.placeholder.empty()) w.props["placeholder"] = opts.placeholder;
    common_props(w.props, opts.help, opts.label_visibility);
    Json value = draw_widget(*BX_RUN, node_, std::move(w), fits_multi);
    std::vector<std::string> out;
    for (const auto& v : value) out.push_back(v.get<std::string>());
    return out;
}

double Container::number_input(std::string_view label, const NumberOptions& opts) {
    return number_widget(*BX_RUN, node_, label, opts, false).get<double>();
}
long long Container::number_input_int(std::string_view label, const NumberOptions& opts) {
    // The stored value may be an integer or a double, so it is read as a double and rounded back
    // to an integer.
    return std::llround(number_widget(*BX_RUN, node_, label, opts, true).get<double>());
}
double Container::slider(std::string_view label, const NumberOptions& opts) {
    return number_widget(*BX_RUN, node_, label, opts, false, true).get<double>();
}
long long Container::slider_int(std::string_view label, const NumberOptions& opts) {
    return std::llround(number_widget(*BX_RUN, node_, label, opts, true, true).get<double>());
}
std::string Container::text_input(std::string_view label, const TextOptions& opts) {
    return text_widget(*BX_RUN, node_, "text_input", label, opts);
}
std::string Container::text_area(std::string_view label, const TextOptions& opts) {
    return text_widget(*BX_RUN, node_, "text_area", label, opts);
}

std::vector<UploadedFile> Container::file_uploader(std::string_view label, const FileUploaderOptions& opts) {
    Json types = Json::array();
    for (auto t : opts.type) {
        // Type filters are normalised, so ".TXT" and "txt" both become "txt".
        if (!t.empty() && t[0] == '.') t.erase(0, 1);
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        types.push_back(t);
    }
    Json spec{{"types", types}, {"multiple", opts.accept_multiple_files}};
    WidgetCall w{"file_uploader", label, opts.key, {{"spec", spec}, {"help", opts.help}}, spec, Json::array(),
                 opts.on_change, opts.disabled};
    // The browser learns the upload size limit from the server options.
    w.props = {{"types", types}, {"multiple", opts.accept_multiple_files}, {"max_bytes", BX_RUN->options.max_upload_bytes}};
    common_props(w.props, opts.help, opts.label_visibility);
    Json value = draw_widget(*BX_RUN, node_, std::move(w), fits_files);
    std::vector<UploadedFile> out;
    // A file that left the session's uploads since the value was stored is skipped, not returned
    // empty.
    for (const auto& f : value) {
        auto it = BX_RUN->session.uploads.find(f["file_id"].get<std::string>());
        if (it != BX_RUN->session.uploads.end()) out.push_back(it->second);
    }
    return out;
}

Json Container::data_editor(const Json& rows, const DataEditorOptions& opts) {
    Json cols = table_columns(rows);
    Json settings = Json::array();
    for (const auto& c : cols) {
        const std::string name = c.get<std::string>();
        // Every column starts as an editable text column with its own name as label. The
        // whole-editor disabled flag applies to each column.
        Json s{{"name", name}, {"kind", "text"}, {"label", name}, {"disabled", opts.disabled}};
        // Without a setting, the kind follows the first row's value.
        if (rows.is_array() && !rows.empty() && rows[0].is_object() && rows[0].contains(name)) {
            const Json& v = rows[0][name];
            if (v.is_boolean()) s["kind"] = "checkbox";
            else if (v.is_number()) s["kind"] = "number", s["step"] = v.is_number_float() ? 0.0 : 1.0;
        }
        // A matching column setting overrides the guessed kind. Its label, bounds and help are
        // used when set. Number columns take the setting's step.
        for (const auto& col : opts.columns) {
            if (col.name != name) continue;
            s["kind"] = col.kind;
            if (!col.label.empty()) s["label"] = col.label;
            if (col.disabled) s["disabled"] = true;
            if (col.min_value) s["min"] = *col.min_value;
            if (col.max_value) s["max"] = *col.max_value;
            if (col.kind == "number") s["step"] = col.step;
            if (!col.help.empty()) s["help"] = col.help;
        }
        // disabled_columns makes a column read-only, whatever its setting says.
        if (std::find(opts.disabled_columns.begin(), opts.disabled_columns.end(), name) != opts.disabled_columns.end())
            s["disabled"] = true;
        settings.push_back(std::move(s));
    }
    size_t count = rows.is_array() ? rows.size() : 0;
    Json spec{{"columns", settings}, {"count", count}};
    // The identity includes the rows themselves. An unkeyed editor given different rows is
    // therefore a new widget, and its old edits are dropped at the end of the next completed run.
    WidgetCall w{"data_editor", "", opts.key, {{"columns", settings}, {"rows", rows}}, spec,
                 {{"edited_rows", Json::object()}}, opts.on_change, opts.disabled};
    w.props = {{"columns", settings}};
    Json value = draw_widget(*BX_RUN, node_, std::move(w), fits_edits);
    // The edits are a delta on the rows the page passes in this run.
    Json edited = rows.is_array() ? rows : Json::array();
    for (auto it = value["edited_rows"].begin(); it != value["edited_rows"].end(); ++it) {
        // The keys were checked to be at most nine digits, so std::stoul cannot fail here. Rows
        // past the current table, or rows that are not objects, are skipped.
        size_t r = static_cast<size_t>(std::stoul(it.key()));
        if (r >= edited.size() || !edited[r].is_object()) continue;
        // An edit only overwrites a key the row already has. It never adds a column.
        for (auto cell = it.value().begin(); cell != it.value().end(); ++cell)
            if (edited[r].contains(cell.key())) edited[r][cell.key()] = cell.value();
    }
    // The element shows the edited cells.
    Json& el = BX_RUN->nodes.back().el;
    el["columns_order"] = cols;
    el["rows"] = table_cells(edited, cols);
    return edited;
}

Json Container::component(std::string_view name, const Json& args, const ComponentOptions& opts) {
    // A component is never disabled. Its name doubles as the label in the identity, and its
    // arguments are part of that identity.
    WidgetCall w{"component", name, opts.key, {{"args", args}}, Json::object(), opts.default_value, opts.on_change};
    w.props = {{"name", std::string(name)}, {"args", args}, {"height", opts.height}};
    return draw_widget(*BX_RUN, node_, std::move(w), fits_any);
}

// ---------------------------------------------------------------- layout

std::vector<Container> Container::columns(const std::vector<double>& widths, std::string_view gap) {
    Page::Run& run = *BX_RUN;
    // The row container keeps the parent's path. Each column's path records the column count and
    // position, so the same layout drawn again gives the same widget ids.
    const std::string base = run.nodes[static_cast<size_t>(node_)].path;
    Json w = Json::array();
    // A width of zero or below becomes 1.0.
    for (double x : widths) w.push_back(x > 0 ? x : 1.0);
    int row = run.add(node_, {{"k", "columns"}, {"widths", w}, {"gap", std::string(gap)}}, true, base);
    std::vector<Container> out;
    for (size_t i = 0; i < widths.size(); ++i) {
        // For st.columns({2,1}) in the main area, the paths are "/c2:0" and "/c2:1".
        std::string path = base + "/c" + std::to_string(widths.size()) + ":" + std::to_string(i);
        out.push_back(Container(page_, run.add(row, {{"k", "column"}, {"width", w[i]}}, true, path)));
    }
    return out;
}

std::vector<Container> Container::tabs(const std::vector<std::string>& labels) {
    Page::Run& run = *BX_RUN;
    const std::string base = run.nodes[static_cast<size_t>(node_)].path;
    int box = run.add(node_, {{"k", "tabs"}, {"labels", strings_json(labels)}}, true, base);
    std::vector<Container> out;
    // Tab paths include the label and the position, so tabs with equal labels still scope apart.
    for (size_t i = 0; i < labels.size(); ++i)
        out.push_back(Container(page_, run.add(box, {{"k", "tab"}, {"label", labels[i]}}, true,
                                               base + "/t:" + labels[i] + ":" + std::to_string(i))));
    return out;
}

Container Container::expander(std::string_view label, bool expanded) {
    Page::Run& run = *BX_RUN;
    // Expanders are scoped by label only. Two expanders with the same label under one parent share
    // a path, so unkeyed identical widgets in them clash as duplicates.
    std::string path = run.nodes[static_cast<size_t>(node_)].path + "/e:" + std::string(label);
    return Container(page_, run.add(node_, {{"k", "expander"}, {"label", std::string(label)}, {"expanded", expanded}},
                                    true, path));
}

Container Container::container(bool border) {
    // A plain container keeps its parent's path, so unkeyed widgets keep the ids they would have
    // had outside it.
    return Container(page_, BX_RUN->add(node_, {{"k", "container"}, {"border", border}}, true));
}

Container Container::empty() {
    int index = BX_RUN->add(node_, {{"k", "container"}, {"border", false}}, true);
    // The single flag makes each later add into this container replace what it held.
    BX_RUN->nodes[static_cast<size_t>(index)].single = true;
    return Container(page_, index);
}

// ---------------------------------------------------------------- Page

Page::Page(Run* run) : Container(this, 0), run_(run) {}

// Destroying the scope points the page back at the container it drew into before within().
Page::Scope::~Scope() { page_->node_ = previous_; }

Page::Scope Page::within(const Container& c) {
    int previous = node_;
    // From here on, every Page drawing call goes into c until the returned Scope is destroyed.
    node_ = c.node_;
    return Scope(this, previous);
}

void Page::set_page_config(std::string_view title, std::string_view icon, std::string_view layout) {
    // Each call replaces the whole config, so the last call in a run wins.
    run_->page_config = {{"title", std::string(title)}, {"icon", std::string(icon)}, {"layout", std::string(layout)}};
}

Container Page::sidebar() {
    // A fragment run rebuilds only its own node, so a sidebar drawn from inside a fragment or
    // dialog would have nowhere to go.
    if (run_->fragment_run || !run_->fragment_stack.empty())
        throw Error("Fragment dan dialog tidak dapat menulis ke sidebar.");
    return Container(this, 1);
}

SessionState& Page::session_state() { return run_->session.state; }
bool Page::in_callback() const { return run_->callback_mode; }

// app_scope is the opposite of fragment_only. fragment_run turns an app-scope rerun into a full
// page run.
void Page::rerun(bool fragment_only) { throw RerunRequested{!fragment_only}; }
void Page::stop() { throw StopRequestedRun{}; }

void Page::toast(std::string_view text, std::string_view icon) {
    // Toasts are gathered into the run's response in call order.
    run_->toasts.push_back({{"text", std::string(text)}, {"icon", std::string(icon)}});
}

namespace {
// While a fragment or dialog function draws: its id on the stack and its
// container in scope; both are undone however the function ends.
struct FragmentScope {
    Page::Run& run;
    int& node;
    int previous;
    // It runs however fn ends, so an exception or rerun thrown by the fragment still restores the
    // stack and the drawing target.
    ~FragmentScope() {
        run.fragment_stack.pop_back();
        node = previous;
    }
};
}  // namespace

void Page::fragment(std::string_view name, double run_every, std::function<void(Page&)> fn) {
    Run& run = *run_;
    const std::string id = "f:" + std::string(name);
    // Fragment ids come from the name alone, so each name may be drawn once per run.
    if (run.fragments.count(id)) throw Error("Fragment '" + std::string(name) + "' digambar lebih dari sekali.");
    const std::string path = run.nodes[static_cast<size_t>(node_)].path + "/" + id;
    // The fragment's path is stored with its info. A later fragment run rebuilds its root with the
    // same path, so unkeyed widgets inside keep their ids.
    Json info{{"k", "fragment"}, {"id", id}, {"run_every", run_every > 0 ? run_every : 0.0}, {"path", path}};
    int index = run.add(node_, {{"k", "fragment"}, {"id", id}, {"run_every", info["run_every"]}}, true, path);
    // The function is kept so that a timer or a widget event can run just this fragment later.
    run.fragments[id] = fn;
    run.fragment_info[id] = info;
    int previous = node_;
    node_ = index;
    run.fragment_stack.push_back(id);
    // The scope is set up after the push, so the id is popped again on every way out of fn.
    FragmentScope scope{run, node_, previous};
    fn(*this);
}

void Page::dialog(std::string_view title, std::function<void(Page&)> fn, const DialogOptions& opts) {
    Run& run = *run_;
    // Node 2 is the only dialog slot, so a second dialog in one run is an error.
    if (run.dialog_drawn) throw Error("Hanya satu dialog yang dapat dibuka pada satu waktu.");
    // A dialog opened from a fragment needs the whole page.
    if (run.fragment_run) throw RerunRequested{true};
    // dialog_drawn also tells full_run to send node 2 as the tree's dialog.
    run.dialog_drawn = true;
    const std::string id = "d:" + std::string(title);
    // The dialog's path depends only on its title, not on where dialog() is called from.
    const std::string path = "/" + id;
    Json el{{"k", "dialog"}, {"id", id}, {"title", std::string(title)}, {"width", opts.width}};
    // Node 2 is overwritten and its children cleared, so only this run's dialog content is sent.
    run.nodes[2].el = el;
    run.nodes[2].path = path;
    run.nodes[2].children.clear();
    Json info = el;
    info["path"] = path;
    run.fragments[id] = fn;
    run.fragment_info[id] = info;
    // on_dismiss is stored only when one is given. A dismiss event for a dialog without one runs
    // no callback.
    if (opts.on_dismiss) run.dismiss[id] = opts.on_dismiss;
    int previous = node_;
    node_ = 2;
    run.fragment_stack.push_back(id);
    FragmentScope scope{run, node_, previous};
    fn(*this);
}

#undef BX_RUN

// ---------------------------------------------------------------- Runner

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A callback draws into a throwaway run in callback mode, so a button pressed inside it writes no
// state. The elements it draws are never sent.
Json run_callback(Session& session, const ServerOptions& options, const Callback& cb) {
    Page::Run run(session, options);
    run.callback_mode = true;
    run.nodes.resize(3);
    Page page(&run);
    try {
        // rerun() and stop() in a callback only end the callback. The page run that follows
        // happens anyway.
        cb(page);
    } catch (const RerunRequested&) {
    } catch (const StopRequestedRun&) {
    } catch (const std::exception& e) {
        // The callback's error message is returned so handle can show it at the top of the next
        // run.
        return std::string(e.what());
    }
    return nullptr;
}

void drop_unused_uploads(Session& session, const std::string& widget, const Json& value) {
    // The file ids in the widget's new value are kept. Every other upload owned by this widget is
    // removed with its owner entry.
    std::set<std::string> keep;
    if (value.is_array())
        for (const auto& f : value) keep.insert(f.value("file_id", ""));
    for (auto it = session.upload_owner.begin(); it != session.upload_owner.end();) {
        if (it->second == widget && !keep.count(it->first)) {
            session.uploads.erase(it->first);
            it = session.upload_owner.erase(it);
        } else {
            ++it;
        }
    }
}

// Widgets gone from a completed run lose their state, and so do uploads
// that no widget holds any more.
void finish_full_run(Session& session, Page::Run& run) {
    // Only ids that widgets once owned are erased, so page-written keys such as counters survive.
    for (const auto& key : session.widget_state_keys)
        if (!run.seen.count(key)) session.state.erase(key);
    // The widget-owned keys are now exactly the ids seen in this run.
    session.widget_state_keys = run.seen;
    session.widgets = std::move(run.widgets);
    session.fragments = std::move(run.fragments);
    session.fragment_info = std::move(run.fragment_info);
    session.dismiss = std::move(run.dismiss);
    // An upload whose owning widget was not drawn in this run is dropped.
    for (auto it = session.upload_owner.begin(); it != session.upload_owner.end();) {
        if (!session.widgets.count(it->second)) {
            session.uploads.erase(it->first);
            it = session.upload_owner.erase(it);
        } else {
            ++it;
        }
    }
    std::lock_guard lock(session.media_mutex);
    for (auto it = session.media.begin(); it != session.media.end();) {
        // Media drawn in this run or the one before stays. For example, with run_count 10, entries
        // from run 9 are kept and those from run 8 are dropped.
        if (it->second->last_run + 1 < session.run_count) it = session.media.erase(it);
        else ++it;
    }
    // Content hashes that point at removed entries go too, so later draws of that content make a
    // fresh entry.
    for (auto it = session.media_by_content.begin(); it != session.media_by_content.end();) {
        if (!session.media.count(it->second)) it = session.media_by_content.erase(it);
        else ++it;
    }
}

// After a run ended early: keep what was there, add what this run drew.
void merge_partial_run(Session& session, Page::Run& run) {
    // Entries are only added or overwritten, so widgets this run did not reach keep their state
    // and specs.
    for (auto& [id, spec] : run.widgets) session.widgets[id] = std::move(spec);
    for (const auto& id : run.seen) session.widget_state_keys.insert(id);
    for (auto& [id, fn] : run.fragments) session.fragments[id] = std::move(fn);
    for (auto& [id, info] : run.fragment_info) session.fragment_info[id] = std::move(info);
    for (auto& [id, cb] : run.dismiss) session.dismiss[id] = std::move(cb);
}

Json exception_element(const std::string& what) { return {{"k", "exception"}, {"text", what}}; }

RunResult full_run(Session& session, const std::function<void(Page&)>& page_fn, const ServerOptions& options,
                   std::set<std::string> triggers, const std::vector<std::string>& errors) {
    RunResult result;
    // Every attempt is a separate run with its own number. The loop repeats while the page asks
    // for a rerun, up to max_reruns attempts.
    for (int attempt = 0;; ++attempt) {
        ++session.run_count;
        Page::Run run(session, options);
        run.page_fn = &page_fn;
        // The triggers go to the first attempt only, so a click makes a button true in one run.
        run.triggers = std::move(triggers);
        triggers.clear();
        run.nodes.resize(3);
        run.nodes[0].el = {{"k", "main"}};
        run.nodes[0].container = true;
        run.nodes[0].path = "";
        run.nodes[1].el = {{"k", "sidebar"}};
        run.nodes[1].container = true;
        // The sidebar's "/sb" path keeps unkeyed sidebar widgets apart from identical ones in the
        // main area.
        run.nodes[1].path = "/sb";
        run.nodes[2].container = true;
        if (attempt == 0)
            for (const auto& e : errors) run.add(0, exception_element(e));
        Page page(&run);
        bool completed = true;
        bool again = false;
        try {
            page_fn(page);
        } catch (const RerunRequested&) {
            completed = false;
            again = true;
        } catch (const StopRequestedRun&) {
        } catch (const std::exception& e) {
            completed = false;
            run.add(0, exception_element(e.what()));
        } catch (...) {
            completed = false;
            run.add(0, exception_element("Kesalahan tak dikenal pada page run."));
        }
        // Clicked buttons are reset to false, so later runs read false under their ids.
        for (const auto& id : run.triggers) session.state.set(id, false);
        if (again && attempt + 1 < options.max_reruns) {
            // The partial run is merged first, so widgets it drew are known to the next attempt.
            merge_partial_run(session, run);
            continue;
        }
        // When the attempts run out, the last attempt's tree is sent with an exception element
        // that says why.
        if (again) {
            run.add(0, exception_element("Halaman meminta rerun lebih dari " + std::to_string(options.max_reruns) +
                                         " kali berturut-turut; rerun dihentikan."));
        }
        // The dialog key is null when no dialog was drawn in this run.
        Json tree{{"main", run.serialise(0)}, {"sidebar", run.serialise(1)},
                  {"dialog", run.dialog_drawn ? run.serialise(2) : Json(nullptr)}};
        result.body = {{"session", session.id}, {"tree", std::move(tree)}, {"toasts", run.toasts},
                       {"page", run.page_config}, {"run", session.run_count}};
        // Only a completed run prunes state, uploads and media. An early end keeps everything.
        if (completed) finish_full_run(session, run);
        else merge_partial_run(session, run);
        return result;
    }
}

RunResult fragment_run(Session& session, const std::function<void(Page&)>& page_fn, const ServerOptions& options,
                       const std::string& fid, std::set<std::string> triggers, const std::vector<std::string>& errors) {
    // Up to max_reruns attempts are made before falling back to a full page run.
    for (int attempt = 0; attempt < options.max_reruns; ++attempt) {
        // The function and info are copied, because the merge below overwrites the session maps.
        auto fn = session.fragments.at(fid);
        const Json info = session.fragment_info.at(fid);
        Page::Run run(session, options);
        run.page_fn = &page_fn;
        run.fragment_run = true;
        run.triggers = std::move(triggers);
        triggers.clear();
        run.nodes.resize(1);
        Json el = info;
        el.erase("path");
        run.nodes[0].el = el;
        run.nodes[0].container = true;
        // The root takes the path the fragment had in its full run, so unkeyed widgets inside get
        // the same ids as before.
        run.nodes[0].path = info.value("path", "");
        run.fragment_stack.push_back(fid);
        // Marking a dialog as drawn makes a nested dialog() call throw.
        if (info.value("k", "") == "dialog") run.dialog_drawn = true;
        if (attempt == 0)
            for (const auto& e : errors) run.add(0, exception_element(e));
        Page page(&run);
        bool again = false;
        try {
            fn(page);
        } catch (const RerunRequested& r) {
            for (const auto& id : run.triggers) session.state.set(id, false);
            // An app-scope rerun replaces this fragment run with a full page run that has no
            // triggers and no errors.
            if (r.app_scope) return full_run(session, page_fn, options, {}, {});
            again = true;
        } catch (const StopRequestedRun&) {
        } catch (const std::exception& e) {
            run.add(0, exception_element(e.what()));
        } catch (...) {
            run.add(0, exception_element("Kesalahan tak dikenal pada page run."));
        }
        for (const auto& id : run.triggers) session.state.set(id, false);
        // This fragment's widgets are replaced by what it drew now.
        for (auto it = session.widgets.begin(); it != session.widgets.end();) {
            if (it->second.fragment == fid && !run.seen.count(it->first)) {
                session.state.erase(it->first);
                session.widget_state_keys.erase(it->first);
                it = session.widgets.erase(it);
            } else {
                ++it;
            }
        }
        merge_partial_run(session, run);
        if (again) continue;
        RunResult result;
        // The response carries the fragment's id and its new node rather than the whole tree.
        result.body = {{"session", session.id}, {"fragment", fid}, {"node", run.serialise(0)}, {"toasts", run.toasts},
                       {"run", session.run_count}};
        return result;
    }
    // After max_reruns fragment reruns in a row, the whole page runs instead.
    return full_run(session, page_fn, options, {}, {});
}

RunResult bad_request(const std::string& message) {
    RunResult r;
    r.status = 400;
    // Status 400 carries the message under "error".
    r.body = {{"error", message}};
    return r;
}

}  // namespace

// Choice widgets receive option indices and store the option text. For example, with options
// ["A","B"], a value of 1 stores "B", and null gives "" when "none" is allowed.
Json Runner::validate(Session& session, const std::string& id, const WidgetSpec& w, const Json& value) {
    const Json& spec = w.spec;
    auto fail = [&](const std::string& why) { return Error("Nilai untuk widget '" + id + "' ditolak: " + why); };
    if (w.kind == "button") {
        // A button accepts only true. Any other value is rejected.
        if (value != Json(true)) throw fail("klik tombol harus bernilai true.");
        return true;
    }
    if (w.kind == "checkbox" || w.kind == "toggle") {
        if (!value.is_boolean()) throw fail("harus true atau false.");
        return value;
    }
    if (w.kind == "radio" || w.kind == "selectbox" || w.kind == "select_slider") {
        if (value.is_null() && spec.value("none", false)) return "";
        if (!value.is_number_integer()) throw fail("indeks pilihan harus bilangan bulat.");
        long long i = value.get<long long>();
        if (i < 0 || i >= static_cast<long long>(spec["options"].size())) throw fail("indeks di luar pilihan.");
        return spec["options"][static_cast<size_t>(i)];
    }
    if (w.kind == "multiselect") {
        if (!value.is_array()) throw fail("harus daftar indeks.");
        Json out = Json::array();
        std::set<long long> used;
        for (const auto& x : value) {
            if (!x.is_number_integer()) throw fail("indeks pilihan harus bilangan bulat.");
            long long i = x.get<long long>();
            if (i < 0 || i >= static_cast<long long>(spec["options"].size())) throw fail("indeks di luar pilihan.");
            // A repeated index in one list is rejected rather than merged.
            if (!used.insert(i).second) throw fail("pilihan ganda.");
            out.push_back(spec["options"][static_cast<size_t>(i)]);
        }
        return out;
    }
    if (w.kind == "number" || w.kind == "number_int" || w.kind == "slider" || w.kind == "slider_int") {
        if (!value.is_number()) throw fail("harus angka.");
        double d = value.get<double>();
        if (!std::isfinite(d)) throw fail("harus angka berhingga.");
        if (spec.value("int", false) && !is_integral(d)) throw fail("harus bilangan bulat.");
        if (spec.contains("min") && d < spec["min"].get<double>())
            throw fail("di bawah batas minimum " + json_str(spec["min"]) + ".");
        if (spec.contains("max") && d > spec["max"].get<double>())
            throw fail("di atas batas maksimum " + json_str(spec["max"]) + ".");
        // An integral value is cast to an integer. It was checked integral just above, so nothing
        // is cut off.
        return spec.value("int", false) ? Json(static_cast<long long>(d)) : Json(d);
    }
    if (w.kind == "text_input" || w.kind == "text_area") {
        if (!value.is_string()) throw fail("harus teks.");
        int max_chars = spec.value("max_chars", 0);
        // This is the same byte limit as fits_text: four bytes per allowed character.
        if (max_chars > 0 && value.get<std::string>().size() > static_cast<size_t>(max_chars) * 4)
            throw fail("teks terlalu panjang.");
        return value;
    }
    if (w.kind == "file_uploader") {
        if (!value.is_array()) throw fail("harus daftar file_id.");
        if (!spec.value("multiple", false) && value.size() > 1) throw fail("hanya satu berkas yang diterima.");
        Json out = Json::array();
        for (const auto& f : value) {
            if (!f.is_string()) throw fail("file_id harus teks.");
            auto owner = session.upload_owner.find(f.get<std::string>());
            // A file id counts only if this widget uploaded it. An id owned by another widget is
            // rejected as unknown.
            if (owner == session.upload_owner.end() || owner->second != id) throw fail("berkas tidak dikenal.");
            const UploadedFile& file = session.uploads.at(f.get<std::string>());
            // The stored record has the id, name and size, which is the shape fits_files checks on
            // later draws.
            out.push_back({{"file_id", file.file_id}, {"name", file.name}, {"size", file.size()}});
        }
        return out;
    }
    if (w.kind == "data_editor") {
        // One cell edit: {"row", "column", "value"} merged into the stored delta.
        if (!value.is_object() || !value.contains("row") || !value["row"].is_number_integer() ||
            !value.contains("column") || !value["column"].is_string() || !value.contains("value"))
            throw fail("suntingan sel harus berisi row, column dan value.");
        // The row must be inside the table the last run drew.
        long long row = value["row"].get<long long>();
        if (row < 0 || row >= spec.value("count", 0LL)) throw fail("baris di luar tabel.");
        const std::string column = value["column"].get<std::string>();
        const Json* setting = nullptr;
        for (const auto& c : spec["columns"])
            if (c["name"] == column) setting = &c;
        if (!setting) throw fail("kolom '" + column + "' tidak dikenal.");
        if (setting->value("disabled", false)) throw fail("kolom '" + column + "' hanya-baca.");
        const Json& v = value["value"];
        const std::string kind = setting->value("kind", "text");
        Json cell = v;
        if (kind == "checkbox" && !v.is_boolean()) throw fail("kolom '" + column + "' harus true atau false.");
        if (kind == "text" && !v.is_string()) throw fail("kolom '" + column + "' harus teks.");
        if (kind == "number") {
            if (!v.is_number() || !std::isfinite(v.get<double>())) throw fail("kolom '" + column + "' harus angka.");
            double d = v.get<double>();
            if (setting->contains("min") && d < (*setting)["min"].get<double>())
                throw fail("kolom '" + column + "' di bawah batas minimum.");
            if (setting->contains("max") && d > (*setting)["max"].get<double>())
                throw fail("kolom '" + column + "' di atas batas maksimum.");
            // Columns with step 1, or with no step at all, take whole numbers only, and they are
            // stored as integers.
            if (setting->value("step", 1.0) == 1.0) {
                if (!is_integral(d)) throw fail("kolom '" + column + "' harus bilangan bulat.");
                cell = static_cast<long long>(d);
            }
        }
        // A stored delta that no longer passes fits_edits starts over empty. The cell is then
        // merged in. For example, row 0, column "Muatan" and value 3 give
        // {"edited_rows":{"0":{"Muatan":3}}}.
        Json stored = session.state.get_or(id, Json{{"edited_rows", Json::object()}});
        if (!fits_edits(spec, stored, session)) stored = {{"edited_rows", Json::object()}};
        stored["edited_rows"][std::to_string(row)][column] = cell;
        return stored;
    }
    if (w.kind == "dataframe") {
        // At most one row may be selected, and every index must fall within the row count.
        if (!value.is_object() || !value.contains("rows") || !value["rows"].is_array() || value["rows"].size() > 1)
            throw fail("pilihan harus {\"rows\": [indeks]}.");
        if (!fits_selection(spec, value, session)) throw fail("baris di luar tabel.");
        return Json{{"rows", value["rows"]}};
    }
    // Component values are stored as sent.
    if (w.kind == "component") return value;
    // Kinds not listed above, such as plain elements, accept no values.
    throw fail("jenis widget tidak menerima nilai.");
}

std::string percent_encode(std::string_view text) {
    std::string encoded;
    for (unsigned char c : text) {
        // Letters, digits, '.', '-' and '_' are kept, and every other byte becomes %XX. For
        // example, "a b.txt" becomes "a%20b.txt".
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    return encoded;
}

RunResult Runner::handle(Session& session, const std::function<void(Page&)>& page, const ServerOptions& options,
                         const Json& event, const std::string& fragment) {
    // Every request, even one rejected below, records when the session was last active.
    session.last_seen_ms = now_ms();
    std::set<std::string> triggers;
    std::vector<std::string> errors;
    std::string target;  // fragment to re-run; empty: the whole page
    if (event.is_object() && event.contains("dismiss")) {
        if (!event["dismiss"].is_string()) return bad_request("Dialog tidak dikenal.");
        auto it = session.dismiss.find(event["dismiss"].get<std::string>());
        // An unknown dialog id, or one with no on_dismiss, is ignored, and the page still runs.
        if (it != session.dismiss.end()) {
            Json err = run_callback(session, options, it->second);
            if (!err.is_null()) errors.push_back(err.get<std::string>());
        }
    } else if (event.is_object() && event.contains("id")) {
        if (!event["id"].is_string() || !event.contains("value")) return bad_request("Event harus berisi id dan value.");
        const std::string id = event["id"].get<std::string>();
        auto it = session.widgets.find(id);
        // "stale": the browser acted on a widget the page no longer offers
        // (a double click); the renderer then simply redraws.
        if (it == session.widgets.end()) {
            RunResult r = bad_request("Widget tidak dikenal: '" + id + "'.");
            r.body["stale"] = true;
            return r;
        }
        const WidgetSpec& spec = it->second;
        // A disabled widget's value is refused, and the flag tells the renderer to redraw.
        if (spec.disabled) {
            RunResult r = bad_request("Widget '" + id + "' sedang nonaktif.");
            r.body["stale"] = true;
            return r;
        }
        Json value;
        try {
            // A value that fails validation is answered with 400, and no run takes place.
            value = validate(session, id, spec, event["value"]);
        } catch (const Error& e) {
            return bad_request(e.what());
        }
        if (spec.kind == "button") {
            // The click is both a trigger for the coming run and true in state before any callback
            // runs.
            triggers.insert(id);
            session.state.set(id, true);
        } else {
            session.state.set(id, value);
            // Uploads that the new list no longer names are dropped at once.
            if (spec.kind == "file_uploader") drop_unused_uploads(session, id, value);
        }
        if (spec.callback) {
            Callback cb = spec.callback;
            // The callback sees the new value in state. Any error it raises is shown in the run
            // that follows.
            Json err = run_callback(session, options, cb);
            if (!err.is_null()) errors.push_back(err.get<std::string>());
        }
        // A widget drawn inside a fragment re-runs only that fragment, as long as the fragment
        // still exists.
        if (!spec.fragment.empty() && session.fragments.count(spec.fragment)) target = spec.fragment;
    } else if (!event.is_null()) {
        return bad_request("Event harus berupa objek JSON.");
    } else if (!fragment.empty()) {
        // A timer request for a fragment the session no longer has falls through to a full run.
        if (session.fragments.count(fragment)) target = fragment;
    }
    if (!target.empty()) return fragment_run(session, page, options, target, std::move(triggers), errors);
    return full_run(session, page, options, std::move(triggers), errors);
}

}  // namespace bx::ui
