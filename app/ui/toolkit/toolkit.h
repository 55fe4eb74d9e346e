#pragma once
// The page toolkit: a server-driven, immediate-mode browser UI.
//
// A page is `void draw(Page& st)`. Every browser interaction re-runs it from
// the top for that browser tab's session; widgets are calls that return their
// current value. The renderer in the browser only knows element kinds.
//
// A page reads almost like its scripting-toolkit original:
//
//   void draw(Page& st) {
//       auto job = st.selectbox("Job", JOBS, {.key = "zv_job", .index = 2});
//       auto cols = st.columns({2, 1});
//       if (cols[1].button("▶ Jalankan", {.primary = true, .on_click = [](Page& p) {
//               p.session_state().set("_flash", "mulai");
//           }}))
//           st.rerun();
//       { auto in_side = st.within(st.sidebar()); st.caption("di sidebar"); }
//   }
//
// Nothing is streamed while a page run lasts: the browser sees the finished
// run, so empty() and spinner() only arrange or stand for content.
//
// Sections: session state · options · containers and widgets · page ·
// caches · server.
//
// Threads: one page run at a time per session (a session lock), sessions in
// parallel. Page code, widget callbacks and fragment functions of a session
// run under that session's lock on a server thread; anything stored in the
// session that another thread touches (a worker handle) must be thread-safe
// itself.
#include "core/json.h"

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::ui {

class Page;

// ---------------------------------------------------------------- session state

// Per-session key/value store: JSON values (widget values live here under the
// widget's key) and C++ objects of any type (a worker handle, a stop flag).
class SessionState {
public:
    bool contains(const std::string& key) const;
    void erase(const std::string& key);
    std::vector<std::string> keys() const;

    // JSON values. get() throws bx::Error naming the key when it is absent or
    // holds an object instead of JSON.
    void set(const std::string& key, Json value);
    const Json& get(const std::string& key) const;
    Json get_or(const std::string& key, Json fallback) const;

    // C++ objects; object<T>() is nullptr when absent or of another type.
    template <class T>
    T& set_object(const std::string& key, T value) {
        Slot& slot = slots_[key];
        slot.json = nullptr;
        slot.object = std::move(value);
        return *std::any_cast<T>(&slot.object);
    }
    template <class T>
    T* object(const std::string& key) {
        auto it = slots_.find(key);
        return it == slots_.end() ? nullptr : std::any_cast<T>(&it->second.object);
    }

private:
    struct Slot {
        Json json;
        std::any object;  // empty for JSON values
    };
    std::map<std::string, Slot> slots_;
};

// ---------------------------------------------------------------- options

enum class LabelVisibility { visible, hidden, collapsed };

using Callback = std::function<void(Page&)>;  // capture by value: runs in a later request

struct WidgetOptions {
    std::string key;  // empty: identity from kind + label + arguments
    std::string help;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    Callback on_change;  // runs before the page run that follows a change
};

struct ChoiceOptions {  // radio, selectbox, select_slider
    std::string key;
    int index = 0;  // default option; -1: nothing selected (value "")
    std::string help;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    bool horizontal = false;  // radio only
    std::string placeholder;  // selectbox only
    Callback on_change;
};

struct MultiselectOptions {
    std::string key;
    std::vector<std::string> default_values;
    std::string help;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    std::string placeholder;
    Callback on_change;
};

struct NumberOptions {
    std::string key;
    std::optional<double> min_value;
    std::optional<double> max_value;
    double value = 0;  // default; clamped into [min, max]
    double step = 0;   // 0: 1 for integers, 0.01 otherwise
    std::string format;  // printf-style, e.g. "%.4f"; empty: "%d" for ints, "%.2f" otherwise
    std::string help;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    Callback on_change;
};

struct TextOptions {
    std::string key;
    std::string value;  // default
    int height = 0;     // text_area, pixels; 0: renderer default
    int max_chars = 0;  // 0: unlimited
    bool password = false;  // text_input only
    std::string help;
    std::string placeholder;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    Callback on_change;
};

struct ButtonOptions {
    std::string key;
    std::string help;
    bool disabled = false;
    bool primary = false;
    bool full_width = false;
    std::string icon;
    Callback on_click;  // runs before the page run that follows the click
};

struct DownloadOptions {
    std::string key;
    std::string help;
    bool disabled = false;
    bool primary = false;
    bool full_width = false;
};

struct FileUploaderOptions {
    std::string key;
    std::vector<std::string> type;  // allowed extensions without dot; empty: any
    bool accept_multiple_files = false;
    std::string help;
    bool disabled = false;
    LabelVisibility label_visibility = LabelVisibility::visible;
    Callback on_change;
};

struct UploadedFile {
    std::string file_id;
    std::string name;
    std::string type;  // media type the browser gave
    std::shared_ptr<const std::string> data;
    const std::string& bytes() const { return *data; }
    size_t size() const { return data ? data->size() : 0; }
};

// Column settings of the data editor and tables. Columns without a setting
// are shown as text; kind decides the cell editor.
struct Column {
    std::string name;  // key in the row objects
    std::string kind = "text";  // "text", "number", "checkbox"
    std::string label;  // header; empty: the name
    bool disabled = false;  // read-only
    std::optional<double> min_value, max_value;
    double step = 1;  // number columns: 1 keeps integers
    std::string help;
};

struct DataEditorOptions {
    std::string key;
    std::vector<Column> columns;  // settings by name; order of the rows' keys is kept
    std::vector<std::string> disabled_columns;
    bool hide_index = true;
    bool disabled = false;
    Callback on_change;
};

struct DataframeOptions {
    std::string key;  // needed for selection
    bool hide_index = true;
    bool select_single_row = false;  // a click on a row re-runs the page
    int height = 0;
    Callback on_select;
};

struct FrameOptions {
    int height = 300;  // pixels
    bool stretch = true;  // false: the frame's own content width
    int width = 0;  // pixels, when not stretched
    bool focusable = true;  // false: skipped by the Tab key
};

struct ComponentOptions {
    std::string key;
    Json default_value = nullptr;  // value before the component sends one
    int height = 0;  // 0: the component sizes itself
    Callback on_change;
};

struct DialogOptions {
    std::string width = "small";  // "small", "medium", "large"
    Callback on_dismiss;  // the user closed it (X, Escape); a page run follows
};

struct ImageOptions {
    std::string caption;
    int width = 0;  // pixels; 0: natural width up to the column
};

// ---------------------------------------------------------------- containers

// Where elements go. A Container is a cheap handle valid during one page run.
// `Page` itself is the container in scope (main area, or what `within` set).
class Container {
public:
    // Text and messages.
    void markdown(std::string_view text, bool unsafe_allow_html = false);
    void write(std::string_view text) { markdown(text); }
    void title(std::string_view text);
    void header(std::string_view text);
    void subheader(std::string_view text);
    void caption(std::string_view text);
    void text(std::string_view text);
    void divider();
    void success(std::string_view text, std::string_view icon = "");
    void info(std::string_view text, std::string_view icon = "");
    void warning(std::string_view text, std::string_view icon = "");
    void error(std::string_view text, std::string_view icon = "");
    void exception(const std::exception& e);
    void code(std::string_view text, std::string_view language = "");
    void json(const Json& value, bool expanded = true);
    void metric(std::string_view label, std::string_view value, std::string_view delta = "");
    void progress(double fraction, std::string_view text = "");  // 0..1; outside clamped
    // A small plot drawn in the browser. kind "line" or "stick"; each series
    // is {"label", "x": [...], "y": [...]} (points with a null or non-finite
    // coordinate are left out); x_label / y_label name the axes.
    void chart(std::string_view kind, const Json& series, std::string_view x_label, std::string_view y_label,
               int height = 240);
    void image(const std::string& png_bytes, const ImageOptions& opts = {});
    // Rows are JSON objects; columns in first-seen key order.
    void table(const Json& rows);
    std::vector<int> dataframe(const Json& rows, const DataframeOptions& opts = {});  // selected rows
    void iframe(std::string_view html, const FrameOptions& opts = {});  // srcdoc, scripts, own origin
    void link_button(std::string_view label, std::string_view url, const ButtonOptions& opts = {});

    // Widgets.
    bool button(std::string_view label, const ButtonOptions& opts = {});
    void download_button(std::string_view label, std::string data, std::string_view file_name,
                         std::string_view mime = "application/octet-stream", const DownloadOptions& opts = {});
    bool checkbox(std::string_view label, bool value = false, const WidgetOptions& opts = {});
    bool toggle(std::string_view label, bool value = false, const WidgetOptions& opts = {});
    std::string radio(std::string_view label, const std::vector<std::string>& options, const ChoiceOptions& opts = {});
    std::string selectbox(std::string_view label, const std::vector<std::string>& options,
                          const ChoiceOptions& opts = {});
    std::string select_slider(std::string_view label, const std::vector<std::string>& options,
                              const ChoiceOptions& opts = {});
    std::vector<std::string> multiselect(std::string_view label, const std::vector<std::string>& options,
                                         const MultiselectOptions& opts = {});
    double number_input(std::string_view label, const NumberOptions& opts = {});
    long long number_input_int(std::string_view label, const NumberOptions& opts = {});
    // A numeric slider; min_value and max_value are required (0..100 when absent).
    double slider(std::string_view label, const NumberOptions& opts = {});
    long long slider_int(std::string_view label, const NumberOptions& opts = {});
    std::string text_input(std::string_view label, const TextOptions& opts = {});
    std::string text_area(std::string_view label, const TextOptions& opts = {});
    std::vector<UploadedFile> file_uploader(std::string_view label, const FileUploaderOptions& opts = {});
    Json data_editor(const Json& rows, const DataEditorOptions& opts = {});  // the edited rows
    // A custom component registered with Server::register_component; args go
    // to the component, its last sent value comes back.
    Json component(std::string_view name, const Json& args = Json::object(), const ComponentOptions& opts = {});

    // Layout.
    std::vector<Container> columns(const std::vector<double>& widths, std::string_view gap = "small");
    std::vector<Container> columns(int count) { return columns(std::vector<double>(static_cast<size_t>(count), 1.0)); }
    std::vector<Container> tabs(const std::vector<std::string>& labels);
    Container expander(std::string_view label, bool expanded = false);
    Container container(bool border = false);
    Container empty();  // a slot whose content a later call replaces

protected:
    Container(Page* page, int node) : page_(page), node_(node) {}
    Page* page_;
    int node_;
    friend class Page;
};

// ---------------------------------------------------------------- page

// Control flow of a page run; caught by the runner.
struct RerunRequested {
    bool app_scope = true;  // false: only the running fragment
};
struct StopRequestedRun {};

// The running indicator stands for the spinner while the page run lasts.
class Spinner {
public:
    explicit Spinner(std::string_view) {}
};

class Page : public Container {
public:
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    void set_page_config(std::string_view title, std::string_view icon = "", std::string_view layout = "wide");
    Container sidebar();
    SessionState& session_state();

    // Ends this page run and starts a new one at once. From a fragment or
    // dialog, fragment_only re-runs just that function.
    [[noreturn]] void rerun(bool fragment_only = false);
    // Ends this page run without drawing the rest.
    [[noreturn]] void stop();

    // Runs fn now inside a fragment; the browser re-runs only fn every
    // run_every seconds (0: only on its own widgets' changes). fn is kept
    // until the next full page run: capture by value.
    void fragment(std::string_view name, double run_every, std::function<void(Page&)> fn);
    // A modal dialog drawn by fn; at most one per page run. Its widgets re-run
    // only fn. It stays open while page runs keep calling dialog().
    void dialog(std::string_view title, std::function<void(Page&)> fn, const DialogOptions& opts = {});
    void toast(std::string_view text, std::string_view icon = "");
    Spinner spinner(std::string_view text) { return Spinner(text); }

    // Elements drawn on `c` until the guard ends (the `with` block).
    class Scope {
    public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope();
    private:
        friend class Page;
        Scope(Page* page, int previous) : page_(page), previous_(previous) {}
        Page* page_;
        int previous_;
    };
    [[nodiscard]] Scope within(const Container& c);

    bool in_callback() const;  // true inside on_click/on_change/on_dismiss

    struct Run;  // the runner's state; private to the toolkit
    explicit Page(Run* run);  // only the runner has a Run to give

private:
    friend class Container;
    friend struct Run;
    Run* run_;
};

// ---------------------------------------------------------------- caches

// A data cache keyed by text (build it from the arguments). Entries expire
// after ttl and the oldest go beyond max_entries. Thread-safe; shared by all
// sessions. compute runs outside the lock, so two sessions may compute the
// same key once each.
template <class V>
class DataCache {
public:
    DataCache(std::chrono::milliseconds ttl = std::chrono::milliseconds::zero(), size_t max_entries = 0)
        : ttl_(ttl), max_entries_(max_entries) {}

    template <class F>
    V get(const std::string& key, F&& compute) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                if (ttl_.count() == 0 || now - it->second.stored < ttl_) return it->second.value;
                entries_.erase(it);
            }
        }
        V value = compute();
        std::lock_guard lock(mutex_);
        entries_[key] = Entry{value, now};
        if (max_entries_ > 0) {
            while (entries_.size() > max_entries_) {
                auto oldest = entries_.begin();
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->second.stored < oldest->second.stored) oldest = it;
                entries_.erase(oldest);
            }
        }
        return value;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        V value;
        std::chrono::steady_clock::time_point stored;
    };
    std::chrono::milliseconds ttl_;
    size_t max_entries_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// One shared object per name for the whole process (an HTTP session),
// created on first use. Thread-safe.
template <class T>
struct ResourceStore {
    static inline std::mutex mutex;
    static inline std::map<std::string, std::shared_ptr<T>> resources;
};
template <class T, class F>
std::shared_ptr<T> cache_resource(const std::string& name, F&& create) {
    std::lock_guard lock(ResourceStore<T>::mutex);
    auto& slot = ResourceStore<T>::resources[name];
    if (!slot) slot = std::make_shared<T>(create());
    return slot;
}

// ---------------------------------------------------------------- server

// A file every page and frame may load from /_bx/static/<name> (front-end
// libraries embedded in the binary, such as a 3D viewer). Process-wide;
// register before serving. Static files carry no secrets, so they are served
// to any Host: sandboxed frames load them without the access cookie.
void register_static_asset(const std::string& name, std::string content, std::string mime);

struct ServerOptions {
    int port = 8501;
    std::string host = "127.0.0.1";
    size_t max_upload_bytes = 200u * 1024u * 1024u;  // per file
    std::chrono::seconds session_idle_timeout{30 * 60};
    // Access key for requests whose Host is not the loopback origin; empty:
    // such requests are always refused.
    std::filesystem::path access_key_file;
    int max_reruns = 100;  // rerun() loops beyond this end with an error in the page
};

class Server {
public:
    Server(std::function<void(Page&)> page, ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves files of `folder` under the component's name. Call before start.
    void register_component(const std::string& name, const std::filesystem::path& folder);
    // The same from files held in memory (relative path -> content).
    void register_component(const std::string& name, std::map<std::string, std::string> files);

    // Binds and serves on a background thread; false (with a message) when
    // the port cannot be bound. port 0 binds a free port.
    bool start(std::string* error = nullptr);
    int port() const;
    void stop();  // returns once the server no longer accepts requests
    // Sessions now held (for tests and monitoring).
    size_t session_count() const;
    // Drops sessions idle longer than the timeout; also runs periodically.
    void expire_idle_sessions();

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bx::ui
