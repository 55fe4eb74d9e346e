// Page runs without a browser: widget identity, state rules, events,
// control flow, fragments, dialogs and caches, through the runner.
#include "ui/toolkit/internal.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

using namespace bx::ui;
using bx::Json;

namespace {

// Drives the runner directly with one Session whose id is "test", so each reply's status and body
// can be checked without HTTP. The session and its state persist across run calls, as they would
// for one browser tab.
struct Harness {
    Session session;
    ServerOptions options;
    std::function<void(Page&)> page;
    explicit Harness(std::function<void(Page&)> p) : page(std::move(p)) { session.id = "test"; }
    // A null event is a plain run. A non-empty fragment, such as "f:monitor", asks for only that
    // fragment to run.
    RunResult run(const Json& event = nullptr, const std::string& fragment = "") {
        return Runner::handle(session, page, options, event, fragment);
    }
};

// Depth-first search of a tree for the first element matching pred.
const Json* find(const Json& node, const std::function<bool(const Json&)>& pred) {
    // The node is tested before its children, so an outer match wins over anything nested inside
    // it.
    if (node.is_object() && pred(node)) return &node;
    if (node.is_object()) {
        // Only these keys and "children" are descended. Other fields, such as a chart's series,
        // are never searched.
        for (const char* k : {"main", "sidebar", "dialog", "tree", "node"})
            if (node.contains(k))
                if (const Json* hit = find(node[k], pred)) return hit;
        if (node.contains("children"))
            for (const auto& c : node["children"])
                if (const Json* hit = find(c, pred)) return hit;
    }
    return nullptr;
}
// Collects the "text" of every element of the given kind at any depth, in tree order. Tests use
// kind "exception" to read errors drawn into the page.
std::vector<std::string> texts(const Json& body, const std::string& kind) {
    std::vector<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& n) {
        if (!n.is_object()) return;
        if (n.value("k", "") == kind && n.contains("text")) out.push_back(n["text"].get<std::string>());
        for (const char* k : {"main", "sidebar", "dialog", "tree", "node"})
            if (n.contains(k)) walk(n[k]);
        if (n.contains("children"))
            for (const auto& c : n["children"]) walk(c);
    };
    walk(body);
    return out;
}

}  // namespace

// The four widgets differ only by kind, placeholder argument, or sidebar placement, yet must get
// four distinct automatic ids. Two identical runs must give identical trees.
TEST(WidgetIdentity, AutoIdIsStableAndDependsOnKindLabelArgumentsAndPlace) {
    std::vector<std::string> ids;
    Harness h([&](Page& st) {
        st.text_input("Nama");
        st.text_input("Nama", {.placeholder = "lain"});
        st.text_area("Nama");
        st.sidebar().text_input("Nama");
    });
    Json first = h.run().body;
    Json second = h.run().body;
    std::set<std::string> distinct;
    for (const auto& c : first["tree"]["main"]["children"]) distinct.insert(c["id"].get<std::string>());
    distinct.insert(first["tree"]["sidebar"]["children"][0]["id"].get<std::string>());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(first["tree"], second["tree"]);
}

// A key reused across widget kinds, and an unkeyed button repeated with the same arguments, are
// each expected to become one exception element with the quoted message rather than a failed
// reply.
TEST(WidgetIdentity, DuplicatesAreErrorsNamingTheKeyOrLabel) {
    struct Case {
        std::function<void(Page&)> page;
        std::string message;
    };
    std::vector<Case> cases = {
        {[](Page& st) { st.checkbox("A", false, {.key = "k"}); st.text_input("B", {.key = "k"}); },
         "Key widget ganda: 'k'. Setiap widget memerlukan key yang unik."},
        {[](Page& st) { st.button("Jalankan"); st.button("Jalankan"); },
         "Widget button 'Jalankan' muncul lebih dari sekali dengan argumen yang sama; beri masing-masing key yang unik."},
    };
    for (const auto& c : cases) {
        Harness h(c.page);
        EXPECT_EQ(texts(h.run().body, "exception"), std::vector<std::string>{c.message});
    }
}

TEST(WidgetValues, BrowserValuesRoundTripToThePage) {
    struct Case {
        std::string key;
        Json sent;
        std::string shown;
    };
    // Indexes map onto abc: selectbox 2 gives c, radio 1 gives b, and the multiselect [2,0] gives
    // "c,a," in the order sent. The editor event changes row 1 column q to 7, and the dataframe
    // selection {rows:[1]} gives 1.
    std::vector<Case> cases = {
        {"cb", true, "cb=1"},
        {"tg", true, "tg=1"},
        {"sb", 2, "sb=c"},
        {"rd", 1, "rd=b"},
        {"ss", 0, "ss=a"},
        {"ms", Json::array({2, 0}), "ms=c,a,"},
        {"nf", 3.25, "nf=3.25"},
        {"ni", 4, "ni=4"},
        {"ti", "héllo ⚛️", "ti=héllo ⚛️"},
        {"ta", "a\nb", "ta=a\nb"},
        {"ed", Json{{"row", 1}, {"column", "q"}, {"value", 7}}, "ed=7"},
        {"df", Json{{"rows", {1}}}, "df=1"},
        {"co", Json{{"x", 1}}, "co={\"x\":1}"},
        {"sl", 0.045, "sl=0.045"},
        {"si", 7, "si=7"},
    };
    const std::vector<std::string> abc = {"a", "b", "c"};
    Harness h([&](Page& st) {
        st.text("cb=" + std::to_string(st.checkbox("C", false, {.key = "cb"})));
        st.text("tg=" + std::to_string(st.toggle("T", false, {.key = "tg"})));
        st.text("sb=" + st.selectbox("S", abc, {.key = "sb"}));
        st.text("rd=" + st.radio("R", abc, {.key = "rd"}));
        st.text("ss=" + st.select_slider("L", abc, {.key = "ss", .index = 2}));
        std::string ms;
        for (const auto& s : st.multiselect("M", abc, {.key = "ms"})) ms += s + ",";
        st.text("ms=" + ms);
        st.text("nf=" + bx::float_repr(st.number_input("F", {.key = "nf", .min_value = 0, .max_value = 10})));
        st.text("ni=" + std::to_string(st.number_input_int("I", {.key = "ni", .min_value = 0, .max_value = 10})));
        st.text("ti=" + st.text_input("TI", {.key = "ti"}));
        st.text("ta=" + st.text_area("TA", {.key = "ta"}));
        Json rows = Json::array({{{"n", "x"}, {"q", 1}}, {{"n", "y"}, {"q", 2}}});
        st.text("ed=" + std::to_string(st.data_editor(rows, {.key = "ed"})[1]["q"].get<long long>()));
        auto sel = st.dataframe(rows, {.key = "df", .select_single_row = true});
        st.text("df=" + (sel.empty() ? std::string("-") : std::to_string(sel[0])));
        st.text("sl=" + bx::float_repr(st.slider("Iso", {.key = "sl", .min_value = 0.005, .max_value = 0.1,
                                                          .value = 0.03, .step = 0.005, .format = "%.3f"})));
        st.text("si=" + std::to_string(st.slider_int("Grid", {.key = "si", .min_value = 1, .max_value = 9, .value = 3})));
        Json v = st.component("echo", {}, {.key = "co"});
        st.text("co=" + (v.is_null() ? std::string("-") : v.dump()));
    });
    // The first run draws every widget; an event for an id not yet drawn would be refused as
    // unknown.
    h.run();
    for (const auto& c : cases) {
        // Earlier events stay in state, so each reply shows all values set so far. Each case
        // therefore looks for its own text among them rather than checking a position.
        RunResult r = h.run({{"id", c.key}, {"value", c.sent}});
        ASSERT_EQ(r.status, 200) << c.key << ": " << r.body.dump();
        auto shown = texts(r.body, "text");
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.shown), shown.end()) << c.key;
    }
}

TEST(WidgetValues, BadValuesAreRefusedWithTheReasonAndChangeNothing) {
    struct Case {
        Json event;
        std::string error;
    };
    // Each bad event must get 400 with its exact reason. A selectbox with three options rejects
    // index 3, and a multiselect rejects the same index twice.
    std::vector<Case> cases = {
        {{{"id", "nope"}, {"value", 1}}, "Widget tidak dikenal: 'nope'."},
        {{{"id", "sb"}, {"value", 3}}, "Nilai untuk widget 'sb' ditolak: indeks di luar pilihan."},
        {{{"id", "sb"}, {"value", "b"}}, "Nilai untuk widget 'sb' ditolak: indeks pilihan harus bilangan bulat."},
        {{{"id", "ni"}, {"value", 11}}, "Nilai untuk widget 'ni' ditolak: di atas batas maksimum 10.0."},
        {{{"id", "ni"}, {"value", 2.5}}, "Nilai untuk widget 'ni' ditolak: harus bilangan bulat."},
        {{{"id", "cb"}, {"value", "yes"}}, "Nilai untuk widget 'cb' ditolak: harus true atau false."},
        {{{"id", "ms"}, {"value", {1, 1}}}, "Nilai untuk widget 'ms' ditolak: pilihan ganda."},
        {{{"id", "ed"}, {"value", {{"row", 0}, {"column", "n"}, {"value", "z"}}}},
         "Nilai untuk widget 'ed' ditolak: kolom 'n' hanya-baca."},
        {{{"id", "ed"}, {"value", {{"row", 5}, {"column", "q"}, {"value", 1}}}},
         "Nilai untuk widget 'ed' ditolak: baris di luar tabel."},
        {{{"id", "off"}, {"value", true}}, "Widget 'off' sedang nonaktif."},
        {{{"id", "up"}, {"value", {"forged"}}}, "Nilai untuk widget 'up' ditolak: berkas tidak dikenal."},
        {Json::array({1}), "Event harus berupa objek JSON."},
        {{{"id", "gl"}, {"value", 10}}, "Nilai untuk widget 'gl' ditolak: di atas batas maksimum 9.0."},
    };
    Harness h([](Page& st) {
        st.selectbox("S", {"a", "b", "c"}, {.key = "sb"});
        st.number_input_int("I", {.key = "ni", .min_value = 0, .max_value = 10});
        st.checkbox("C", false, {.key = "cb"});
        st.multiselect("M", {"a", "b"}, {.key = "ms"});
        st.data_editor(Json::array({{{"n", "x"}, {"q", 1}}}), {.key = "ed", .disabled_columns = {"n"}});
        st.button("Off", {.key = "off", .disabled = true});
        st.file_uploader("U", {.key = "up"});
        st.slider_int("Grid", {.key = "gl", .min_value = 1, .max_value = 9, .value = 3});
    });
    h.run();
    const Json before = h.session.state.get("sb");
    for (const auto& c : cases) {
        RunResult r = h.run(c.event);
        EXPECT_EQ(r.status, 400) << c.event.dump();
        EXPECT_EQ(r.body.value("error", ""), c.error);
        // Only the unknown-widget and disabled-widget messages begin with "Widget ". These are the
        // ones expected to carry stale=true, while value errors must not.
        const bool stale = c.error.rfind("Widget ", 0) == 0;
        EXPECT_EQ(r.body.value("stale", false), stale) << c.error;
    }
    // After every refusal, the selectbox still holds its first-run value and the integer input its
    // default 0.
    EXPECT_EQ(h.session.state.get("sb"), before);
    EXPECT_EQ(h.session.state.get("ni"), Json(0));
}

// Source order, traced: the first run has no input, so default index 2 gives Optimization. An
// event of 0 gives Single Point. A value set by code before the widget is drawn overrides that
// same event, giving Frequency.
TEST(StateRules, CodeWrittenValuesWinThenBrowserThenDefault) {
    std::string seen;
    bool preset = false;
    Harness h([&](Page& st) {
        if (preset) st.session_state().set("job", "Frequency");
        seen = st.selectbox("Job", {"Single Point", "Frequency", "Optimization"}, {.key = "job", .index = 2});
    });
    h.run();
    EXPECT_EQ(seen, "Optimization");
    h.run({{"id", "job"}, {"value", 0}});
    EXPECT_EQ(seen, "Single Point");
    preset = true;
    h.run({{"id", "job"}, {"value", 0}});
    EXPECT_EQ(seen, "Frequency");
    // A value that no longer fits the widget falls back to the default.
    h.session.state.set("job", "Gone");
    preset = false;
    h.run();
    EXPECT_EQ(seen, "Optimization");
}

// A key set by a widget is dropped after a run that completes without drawing it. A run that
// throws keeps it, and plain keys set by code are never dropped.
TEST(StateRules, WidgetsNotDrawnInACompletedRunLoseTheirState) {
    bool show = true;
    bool fail = false;
    Harness h([&](Page& st) {
        st.session_state().set("plain", 1);
        if (show) st.text_input("T", {.key = "t"});
        if (fail) throw std::runtime_error("boom");
    });
    h.run();
    h.run({{"id", "t"}, {"value", "x"}});
    show = false;
    fail = true;  // a failed run drops nothing
    h.run();
    EXPECT_EQ(h.session.state.get("t"), Json("x"));
    fail = false;
    h.run();
    EXPECT_FALSE(h.session.state.contains("t"));
    EXPECT_TRUE(h.session.state.contains("plain"));
}

// JSON values and arbitrary objects share one store. object<T> with the wrong type gives null, get
// on an object key throws, and get_or on an object key returns the fallback instead of throwing.
TEST(StateRules, SessionStateHoldsObjectsAndJson) {
    SessionState s;
    struct Worker {
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };
    s.set_object("worker", Worker{});
    s.set("n", 3);
    ASSERT_NE(s.object<Worker>("worker"), nullptr);
    EXPECT_EQ(s.object<int>("worker"), nullptr);
    EXPECT_EQ(s.get("n"), Json(3));
    EXPECT_EQ(s.get_or("worker", "fallback"), Json("fallback"));
    try {
        s.get("worker");
        FAIL();
    } catch (const bx::Error& e) {
        EXPECT_STREQ(e.what(), "Session state key 'worker' berisi objek, bukan nilai JSON.");
    }
    try {
        s.get("missing");
        FAIL();
    } catch (const bx::Error& e) {
        EXPECT_STREQ(e.what(), "Session state tidak memiliki key 'missing'.");
    }
    s.erase("worker");
    EXPECT_FALSE(s.contains("worker"));
}

TEST(Buttons, ClickIsTrueForOneRunAndCallbackRunsFirstWithItsArguments) {
    std::vector<std::string> log;
    Harness h([&](Page& st) {
        const std::string arg = "deb_viewer";
        // arg is copied into the callback because, as the log shows, the callback fires at the
        // start of the next run, before that run's page body. The callback from the earlier run is
        // the one that fires, and its local has gone by then.
        bool clicked = st.button("Buka", {.key = "open", .on_click = [&log, arg](Page& p) {
                                              log.push_back("callback " + arg);
                                              p.session_state().set("active", arg);
                                          }});
        log.push_back(std::string("run clicked=") + (clicked ? "1" : "0") + " active=" +
                      st.session_state().get_or("active", "").get<std::string>());
    });
    h.run();
    h.run({{"id", "open"}, {"value", true}});
    h.run();
    EXPECT_EQ(log, (std::vector<std::string>{"run clicked=0 active=", "callback deb_viewer",
                                             "run clicked=1 active=deb_viewer", "run clicked=0 active=deb_viewer"}));
}

// The first pass sets "once" and reruns, so the page body executes twice. stop then ends the
// second pass after "before", and the reply holds only that pass's elements.
TEST(ControlFlow, RerunStartsANewRunAndStopEndsThisOne) {
    int runs = 0;
    Harness h([&](Page& st) {
        ++runs;
        auto& s = st.session_state();
        if (!s.contains("once")) {
            s.set("once", true);
            st.rerun();
        }
        st.text("before");
        st.stop();
        st.text("after");
    });
    Json body = h.run().body;
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(texts(body, "text"), std::vector<std::string>{"before"});
}

TEST(ControlFlow, EndlessRerunIsCutWithAMessage) {
    Harness h([](Page& st) { st.rerun(); });
    // With a limit of 5, a page that always reruns is cut off, and the message quoting the limit
    // is drawn as an exception.
    h.options.max_reruns = 5;
    EXPECT_EQ(texts(h.run().body, "exception"),
              std::vector<std::string>{"Halaman meminta rerun lebih dari 5 kali berturut-turut; rerun dihentikan."});
}

TEST(ControlFlow, ExceptionIsDrawnAndTheSessionStaysUsable) {
    bool fail = true;
    Harness h([&](Page& st) {
        st.text_input("T", {.key = "t"});
        if (fail) throw std::runtime_error("Struktur tidak valid");
        st.text("ok");
    });
    // The thrown message is drawn as an exception. Widget t was still drawn before the throw, so
    // the next event for it is accepted.
    EXPECT_EQ(texts(h.run().body, "exception"), std::vector<std::string>{"Struktur tidak valid"});
    fail = false;
    RunResult r = h.run({{"id", "t"}, {"value", "x"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(texts(r.body, "text"), std::vector<std::string>{"ok"});
}

// Trace: the first run executes page and fragment once each. The timer request "f:monitor" runs
// only the fragment and replies with "fragment" but no "tree". An event from a widget inside the
// fragment also runs only the fragment, so the counts become 1 page run and 3 fragment runs.
TEST(Fragments, TimerAndOwnWidgetsRerunOnlyTheFragment) {
    int page_runs = 0;
    int fragment_runs = 0;
    Harness h([&](Page& st) {
        ++page_runs;
        st.fragment("monitor", 1.0, [&fragment_runs](Page& f) {
            ++fragment_runs;
            f.text("tick " + std::to_string(fragment_runs));
            if (f.button("Refresh", {.key = "refresh"})) f.rerun();
            f.checkbox("Detail", false, {.key = "detail"});
        });
    });
    h.run();
    RunResult tick = h.run(nullptr, "f:monitor");
    EXPECT_EQ(page_runs, 1);
    EXPECT_EQ(tick.body["fragment"], "f:monitor");
    EXPECT_EQ(texts(tick.body, "text"), std::vector<std::string>{"tick 2"});
    EXPECT_FALSE(tick.body.contains("tree"));
    h.run({{"id", "detail"}, {"value", true}});
    EXPECT_EQ(page_runs, 1);
    EXPECT_EQ(fragment_runs, 3);
    // rerun() from a fragment is a full page run.
    RunResult full = h.run({{"id", "refresh"}, {"value", true}});
    EXPECT_EQ(page_runs, 2);
    EXPECT_TRUE(full.body.contains("tree"));
    // The checkbox value set during a fragment-only run survives the full page run.
    EXPECT_EQ(h.session.state.get("detail"), Json(true));
    // An unknown fragment (page moved on) gets a full run.
    EXPECT_TRUE(h.run(nullptr, "f:gone").body.contains("tree"));
}

// The dialog is open by default. An event from a widget inside it reruns only "d:Editor". A
// dismiss event invokes on_dismiss, which sets open=false, so the next tree has a null dialog.
// Asking for two dialogs in one run is drawn as an exception.
TEST(Dialogs, OneAtATimeAndDismissRunsItsCallback) {
    bool two = false;
    Harness h([&](Page& st) {
        auto& s = st.session_state();
        if (s.get_or("open", true).get<bool>()) {
            st.dialog("Editor", [](Page& d) { d.text_input("Isi", {.key = "isi"}); },
                      {.width = "large", .on_dismiss = [](Page& p) { p.session_state().set("open", false); }});
        }
        if (two) st.dialog("Lain", [](Page&) {});
    });
    Json body = h.run().body;
    ASSERT_TRUE(body["tree"]["dialog"].is_object());
    EXPECT_EQ(body["tree"]["dialog"]["width"], "large");
    // A widget inside re-runs only the dialog.
    RunResult inside = h.run({{"id", "isi"}, {"value", "x"}});
    EXPECT_EQ(inside.body["fragment"], "d:Editor");
    body = h.run({{"dismiss", "d:Editor"}}).body;
    EXPECT_TRUE(body["tree"]["dialog"].is_null());
    h.session.state.set("open", true);
    two = true;
    EXPECT_EQ(texts(h.run().body, "exception"),
              std::vector<std::string>{"Hanya satu dialog yang dapat dibuka pada satu waktu."});
}

TEST(Layout, ContainersNestAndWithinRedirectsElements) {
    Harness h([](Page& st) {
        auto cols = st.columns({1, 1.35});
        {
            // The scope redirects st.text into the second column until it is destroyed at the
            // closing brace, so "main" lands back in the main area.
            auto scope = st.within(cols[1]);
            st.text("right");
        }
        auto tabs = st.tabs({"A", "B"});
        tabs[1].text("in B");
        st.expander("More").text("inside");
        // Writing to an empty slot replaces its content, so after two writes it holds one child,
        // "second".
        auto slot = st.empty();
        slot.text("first");
        slot.text("second");
        st.text("main");
    });
    // Expected order of main's children: columns, tabs, expander, slot, then text. The column
    // keeps its width of 1.35.
    Json main = h.run().body["tree"]["main"];
    EXPECT_EQ(main["children"][0]["children"][1]["children"][0]["text"], "right");
    EXPECT_EQ(main["children"][0]["children"][1]["width"], 1.35);
    EXPECT_EQ(main["children"][1]["children"][1]["children"][0]["text"], "in B");
    EXPECT_EQ(main["children"][2]["children"][0]["text"], "inside");
    EXPECT_EQ(main["children"][3]["children"].size(), 1u);
    EXPECT_EQ(main["children"][3]["children"][0]["text"], "second");
    EXPECT_EQ(main["children"][4]["text"], "main");
}

TEST(Media, DownloadsKeepTheirAddressWhileDrawnAndGoWhenNot) {
    bool draw = true;
    Harness h([&](Page& st) {
        if (draw) st.download_button("Unduh", "abc", "hasil.txt", "text/plain");
    });
    // The URL must stay the same on every run that draws the same download, with exactly one media
    // entry in the session. After two runs without the button, no media entry is left.
    std::string url1 = (*find(h.run().body, [](const Json& n) { return n.value("k", "") == "download_button"; }))["url"];
    std::string url2 = (*find(h.run().body, [](const Json& n) { return n.value("k", "") == "download_button"; }))["url"];
    EXPECT_EQ(url1, url2);
    EXPECT_EQ(h.session.media.size(), 1u);
    draw = false;
    h.run();
    h.run();
    EXPECT_TRUE(h.session.media.empty());
}

TEST(Caches, DataCacheHonoursTimeToLiveAndMaximumEntries) {
    int computed = 0;
    auto compute = [&] { return ++computed; };
    // Trace with at most 2 entries: a computes 1, and the second a is cached as 1. b computes 2,
    // then c computes 3 and evicts a. Asking for a again computes 4. The sleep puts a's insertion
    // clearly before c's.
    DataCache<int> limited(std::chrono::milliseconds::zero(), 2);
    EXPECT_EQ(limited.get("a", compute), 1);
    EXPECT_EQ(limited.get("a", compute), 1);
    limited.get("b", compute);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    limited.get("c", compute);  // drops "a", the oldest
    EXPECT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited.get("a", compute), 4);

    // A 1 ms lifetime: k computes 5, and after a 5 ms sleep it has expired and computes 6.
    DataCache<int> short_lived(std::chrono::milliseconds(1));
    short_lived.get("k", compute);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(short_lived.get("k", compute), 6);

    // Both handles share the name "http" and must yield the same value, whichever factory each was
    // given.
    auto a = cache_resource<std::string>("http", [] { return std::string("session"); });
    auto b = cache_resource<std::string>("http", [] { return std::string("other"); });
    EXPECT_EQ(a.get(), b.get());
}

TEST(Toasts, CarryTextAndIconInTheReply) {
    Harness h([](Page& st) {
        // Each toast is expected in the reply's "toasts" list as a text/icon object, and the page
        // layout appears under "page".
        st.toast("Folder job dibuka: /tmp/x", "✅");
        st.set_page_config("Bexalune", "⚛️", "wide");
    });
    Json body = h.run().body;
    EXPECT_EQ(body["toasts"], Json::array({{{"text", "Folder job dibuka: /tmp/x"}, {"icon", "✅"}}}));
    EXPECT_EQ(body["page"]["layout"], "wide");
}

// Random events of every shape against every widget: each is applied or
// refused with 400, never a crash, and every stored value still fits.
TEST(WidgetValues, RandomEventsNeverBreakTheSession) {
    // "zz" is never drawn, so events naming it test the unknown-widget path.
    const std::vector<std::string> abc = {"a", "b", "c"};
    Harness h([&](Page& st) {
        st.checkbox("C", false, {.key = "cb"});
        st.selectbox("S", abc, {.key = "sb", .index = -1});
        st.multiselect("M", abc, {.key = "ms"});
        st.number_input("F", {.key = "nf", .min_value = -1, .max_value = 1});
        st.number_input_int("I", {.key = "ni"});
        // "toolong" is seven characters, two more than max_chars allows.
        st.text_input("T", {.key = "ti", .max_chars = 5});
        st.data_editor(Json::array({{{"b", true}, {"n", 1}, {"s", "x"}}}), {.key = "ed"});
        st.dataframe(Json::array({{{"a", 1}}}), {.key = "df", .select_single_row = true});
        st.button("B", {.key = "bt"});
        st.file_uploader("U", {.key = "up"});
        // The radio lives inside a fragment with interval 0, so "rd" events take the fragment
        // path.
        st.fragment("fr", 0, [](Page& f) { f.radio("R", {"x", "y"}, {.key = "rd"}); });
    });
    h.run();
    const std::vector<std::string> ids = {"cb", "sb", "ms", "nf", "ni", "ti", "ed", "df", "bt", "up", "rd", "zz"};
    // The values mix every JSON shape with edge numbers such as -1, 0.5 and 1e308, plus editor
    // edits aimed at each column of the editor's single row.
    const std::vector<Json> values = {nullptr, true, false, 0, 1, 2, 3, -1, 0.5, 1e308, "a", "", "toolong",
                                      Json::array(), Json::array({0, 1}), Json::array({"a"}), Json::array({5}),
                                      Json::object(), Json{{"rows", {0}}}, Json{{"rows", {3}}},
                                      Json{{"row", 0}, {"column", "n"}, {"value", 2}},
                                      Json{{"row", 0}, {"column", "b"}, {"value", "x"}},
                                      Json{{"row", 0}, {"column", "s"}, {"value", "y"}}};
    std::mt19937 rng(1234);
    int applied = 0;
    for (int i = 0; i < 1500; ++i) {
        Json event{{"id", ids[rng() % ids.size()]}, {"value", values[rng() % values.size()]}};
        RunResult r = h.run(event);
        // Each random event is either applied or refused with 400. An applied one must draw no
        // exception.
        ASSERT_TRUE(r.status == 200 || r.status == 400) << event.dump();
        if (r.status == 400) {
            EXPECT_TRUE(r.body["error"].is_string());
        } else {
            ++applied;
            EXPECT_TRUE(texts(r.body, "exception").empty()) << event.dump() << r.body.dump();
        }
    }
    // Requiring more than 100 of the 1500 events to be applied shows the acceptance path was
    // exercised, not just refusals.
    EXPECT_GT(applied, 100);
    // A final plain run checks that the values stored along the way still draw without an
    // exception.
    Json last = h.run().body;
    EXPECT_TRUE(texts(last, "exception").empty());
}

TEST(StateRules, MalformedEditorStateFallsBackToTheRows) {
    Json seen;
    Harness h([&](Page& st) { seen = st.data_editor(Json::array({{{"n", 1}}}), {.key = "ed"}); });
    // The editor state is corrupted directly: a bare number, a non-numeric row key, and a row edit
    // that is not an object. Each must give back the original rows with no exception.
    for (Json bad : {Json(3), Json{{"edited_rows", {{"x", {{"n", 5}}}}}}, Json{{"edited_rows", {{"0", 5}}}}}) {
        h.session.state.set("ed", bad);
        RunResult r = h.run();
        EXPECT_TRUE(texts(r.body, "exception").empty()) << bad.dump();
        EXPECT_EQ(seen, Json::array({{{"n", 1}}}));
    }
}

TEST(Elements, ChartSendsOnlyFinitePoints) {
    Harness h([](Page& st) {
        // Points pair up by index: (1,-1.5) is kept, (2,null) and (3,NaN) are dropped, (4,-1.25)
        // is kept, and the string x with y 0 is dropped. That leaves x [1,4] and y [-1.5,-1.25].
        Json series = Json::array({Json{{"label", "E"},
                                        {"x", Json::array({1, 2, 3, 4, "lima"})},
                                        {"y", Json::array({-1.5, nullptr, std::numeric_limits<double>::quiet_NaN(), -1.25, 0})}},
                                   Json{{"label", "tanpa y"}, {"x", Json::array({1})}}});
        st.chart("line", series, "Langkah", "Energi (Eh)", 200);
    });
    RunResult r = h.run();
    const Json* chart = find(r.body, [](const Json& n) { return n.value("k", "") == "chart"; });
    ASSERT_NE(chart, nullptr);
    ASSERT_EQ((*chart)["series"].size(), 1u);  // a series without y is dropped
    EXPECT_EQ((*chart)["series"][0]["x"], Json::array({1.0, 4.0}));
    EXPECT_EQ((*chart)["series"][0]["y"], Json::array({-1.5, -1.25}));
    EXPECT_EQ((*chart)["kind"], "line");
    EXPECT_EQ((*chart)["height"], 200);
    // No NaN may reach the serialised reply, since it would not be valid JSON.
    EXPECT_EQ(r.body.dump().find("NaN"), std::string::npos);
}
