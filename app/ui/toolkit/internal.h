#pragma once
// Private to the toolkit: sessions, the state of one page run, the runner
// and the media store. Nothing here is part of the page API.
#include "ui/toolkit/toolkit.h"

#include <atomic>
#include <set>

namespace bx::ui {

std::string random_id();  // 128 bits from the system's random source, hex
uint64_t fnv1a(std::string_view data, uint64_t seed = 1469598103934665603ull);

// Downloads and images, served at /_bx/media/<id>/<file name>. The id is
// random, so only the session that drew the element knows the address.
struct Media {
    std::string id;
    std::shared_ptr<const std::string> data;
    std::string mime;
    std::string file_name;
    bool attachment = false;
    uint64_t last_run = 0;  // the session's run that last drew it
};

// What the last run said about a widget: enough to check a value the
// browser sends and to find its callback.
struct WidgetSpec {
    std::string kind;
    Json spec;  // kind-specific: options, bounds, columns ...
    Callback callback;
    std::string fragment;  // innermost fragment or dialog; empty: the page
    bool disabled = false;
};

struct Session {
    std::string id;
    std::mutex mutex;  // one page run at a time
    SessionState state;
    std::map<std::string, WidgetSpec> widgets;  // id -> spec, from the last runs
    std::set<std::string> widget_state_keys;     // state keys owned by widgets
    std::map<std::string, std::function<void(Page&)>> fragments;  // fragment/dialog id -> fn
    std::map<std::string, Json> fragment_info;   // id -> {"run_every", "dialog"}
    std::map<std::string, Callback> dismiss;     // dialog id -> on_dismiss
    std::map<std::string, UploadedFile> uploads;  // file id -> file
    std::map<std::string, std::string> upload_owner;  // file id -> widget id
    std::mutex media_mutex;  // media is also read by download requests
    std::map<std::string, std::shared_ptr<Media>> media;  // id -> media
    std::map<uint64_t, std::string> media_by_content;     // content hash -> id
    std::atomic<int64_t> last_seen_ms{0};  // steady clock
    uint64_t run_count = 0;
};

struct Node {
    Json el;  // kind "k" and properties; children appended when serialised
    std::vector<int> children;
    bool container = false;
    bool single = false;  // empty(): the last element drawn replaces the others
    std::string path;     // stable id scope for widgets inside
};

struct Page::Run {
    Session& session;
    const ServerOptions& options;
    std::function<void(Page&)> const* page_fn = nullptr;
    std::vector<Node> nodes;  // 0 main, 1 sidebar, 2 dialog slot (fragment runs: 0 root)
    std::set<std::string> seen;  // widget ids drawn in this run
    std::map<std::string, WidgetSpec> widgets;  // specs of this run
    std::map<std::string, std::function<void(Page&)>> fragments;
    std::map<std::string, Json> fragment_info;
    std::map<std::string, Callback> dismiss;
    std::set<std::string> triggers;  // buttons clicked for this run
    std::vector<std::string> fragment_stack;
    std::vector<Json> toasts;
    Json page_config = nullptr;
    bool dialog_drawn = false;
    bool callback_mode = false;
    bool fragment_run = false;

    Run(Session& s, const ServerOptions& o) : session(s), options(o) {}
    int add(int parent, Json el, bool container = false, std::string path = {});
    std::string current_fragment() const { return fragment_stack.empty() ? std::string() : fragment_stack.back(); }
    Json serialise(int node) const;
    std::string media_url(const std::string& data, std::string_view mime, std::string_view file_name,
                          bool attachment);
};

// The result of one request on a session.
struct RunResult {
    int status = 200;
    Json body;
};

class Runner {
public:
    // event: null for a plain run, {"id", "value"} for a widget change or
    // click, {"dismiss": dialog id}. fragment: id to re-run only it (timer).
    static RunResult handle(Session& session, const std::function<void(Page&)>& page, const ServerOptions& options,
                            const Json& event, const std::string& fragment);
    // Checks a browser value against the widget's last spec; returns the
    // value to store, or throws bx::Error with the reason.
    static Json validate(Session& session, const std::string& id, const WidgetSpec& spec, const Json& value);
};

// The renderer, its style and the page around them, embedded at build time.
extern const std::string_view ASSET_RENDERER_JS;
extern const std::string_view ASSET_STYLE_CSS;
extern const std::string_view ASSET_COMPONENT_LIB_JS;

// RFC 3986 unreserved characters kept, everything else %XX (file names in
// media URLs and Content-Disposition).
std::string percent_encode(std::string_view text);

}  // namespace bx::ui
