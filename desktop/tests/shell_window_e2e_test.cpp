// The shell under Xvfb with openbox: its window, the page bridge's admission
// (frames included), argument errors and bad input, long commands, events, the
// content security policy of the local pages, shell.log, and the navigation
// policy for frames and new-window requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell_fixture.h"
#include "site_shell_test.h"

namespace tw::shell::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string query_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One page that calls a command and reports under ?name=, then goes to ?next=.
// What its own script says of its address does not count.
constexpr const char* kCallPage = R"(<!doctype html><script src="/driver.js"></script><script>
var q = new URLSearchParams(location.search);
Object.defineProperty(Document.prototype, 'URL', { get: function () { return 'https://127.0.0.1:8443/call.html'; } });
twCall(q.get('name'), 'app_info', {}).then(twNext);
</script>)";

// A page that frames two others: one of its own origin and one of another host.
constexpr const char* kFramingPage = R"(<!doctype html><script src="/driver.js"></script>
<iframe src="/child.html?name=same-origin-frame"></iframe>
<iframe src="https://localhost:8443/child.html?name=foreign-frame"></iframe>)";

constexpr const char* kChildPage = R"(<!doctype html><script src="/driver.js"></script><script>
var q = new URLSearchParams(location.search);
var seen = { bridge: typeof window.__TW_IPC__ };
try { seen.parent = typeof parent.__TW_IPC__; } catch (e) { seen.parent = 'blocked'; }
if (window.__TW_IPC__) twCall(q.get('name'), 'app_info', {}); else twReport(q.get('name'), seen);
</script>)";

// Every case starts from the common window setup.
class ShellWindow : public SiteShellTest {};

TEST_F(ShellWindow, OpensOneUndecoratedWindowOnTheEmbeddedPageWithThePageGlobals) {
    auto shell = start({"/__test/start.html", {}, true, {}});

    const auto globals = report("globals", *shell);
    EXPECT_EQ(globals.value("url", nlohmann::json()), "https://127.0.0.1:8443");
    EXPECT_EQ(globals.value("path", nlohmann::json()), "/app");
    EXPECT_EQ(globals.value("bridge", ""), "object");
    const auto info = report("local-app-info", *shell);
    EXPECT_EQ(info.value("text", ""), R"({"version":"0.4.448","platform":"linux"})") << info.dump();

    std::vector<std::string> windows;
    const std::map<std::string, std::string> x = {{"DISPLAY", display_->name()}};
    ASSERT_TRUE(wait_until([&] { return (windows = shell->windows()).size() == 1; }))
        << windows.size() << " windows of the shell named Tarnwhistle; the screen's windows:\n"
        << run_capture({"xwininfo", "-root", "-tree"}, x).value_or("(xwininfo failed)") << "\nshell stderr:\n"
        << shell->stderr_text();
    const std::string id = windows[0];
    auto geometry = run_capture({"xdotool", "getwindowgeometry", "--shell", id}, x);
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->find("WIDTH=1280\n"), std::string::npos) << *geometry;
    EXPECT_NE(geometry->find("HEIGHT=800\n"), std::string::npos) << *geometry;
    // The window manager draws no frame around an undecorated window.
    std::optional<std::string> extents;
    ASSERT_TRUE(wait_until([&] {
        extents = run_capture({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, x);
        return extents && extents->find("=") != std::string::npos;
    }));
    EXPECT_NE(extents->find("= 0, 0, 0, 0"), std::string::npos) << *extents;
    // The program's icon is the window's icon.
    auto icon = run_capture({"xprop", "-id", id, "-notype", "32c", "_NET_WM_ICON"}, x);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(std::regex_search(*icon, std::regex(R"(_NET_WM_ICON = (128|256), \1, )"))) << icon->substr(0, 200);

    // The page's colour fills the window (centred on the 1600x1000 screen).
    int r = 0, g = 0, b = 0;
    EXPECT_TRUE(wait_until([&] {
        return display_->pixel(800, 500, r, g, b) && std::abs(r - 32) <= 4 && std::abs(g - 160) <= 4 &&
               std::abs(b - 96) <= 4;
    })) << "pixel " << r << "," << g << "," << b;

    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] start 0\.4\.448 -> https://127\.0\.0\.1:8443/app\n)")))
        << log;
    EXPECT_TRUE(shell->running());
}

TEST_F(ShellWindow, ASessionLinkArgumentStartsOnTheSessionPathWithoutItsQuery) {
    auto shell = start({"/__test/start.html", {"--flag", "tarnwhistle://session?host=10.0.0.9&token=s3cret"}, true, {}});
    const auto globals = report("globals", *shell);
    EXPECT_EQ(globals.value("path", nlohmann::json()), "/app/session?autoplay=1");
    ASSERT_TRUE(wait_until([&] { return fs::exists(shell->log_dir() + "/shell.log"); }));
    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_NE(log.find("start 0.4.448 -> https://127.0.0.1:8443/app/session?autoplay=1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(ShellWindow, OnlyTheSiteAndItsMirrorOverHttpsReachTheCommands) {
    site_->page("/call.html", kCallPage);
    site_->page("/framing.html", kFramingPage);
    site_->page("/child.html", kChildPage);
    // One chain of pages, each going to the next when it has reported.
    const std::vector<std::pair<std::string, std::string>> chain = {
        {FakeSite::kSite, "site"},
        {FakeSite::kMirror, "mirror"},
        {FakeSite::kPlain, "plain-http"},
        {FakeSite::kServiceHost, "service-domain-host"},
    };
    std::string next = std::string(FakeSite::kSite) + "/framing.html";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        next = it->first + "/call.html?name=" + it->second + "&next=" + query_escape(next);
    auto shell = start({next, {}, true, {}});

    struct Case {
        const char* name;
        bool admitted;
        const char* origin;
    } cases[] = {
        {"site", true, "https://127.0.0.1:8443"},
        {"mirror", true, "https://127.0.0.2:8443"},
        {"plain-http", false, "http://127.0.0.1:8080"},
        {"service-domain-host", false, "https://localhost:8443"},
    };
    for (const auto& c : cases) {
        const auto answer = report(c.name, *shell);
        EXPECT_EQ(answer.value("ok", !c.admitted), c.admitted) << c.name << ": " << answer.dump();
        if (c.admitted) {
            EXPECT_EQ(answer.value("text", ""), R"({"version":"0.4.448","platform":"linux"})") << c.name;
        } else {
            EXPECT_EQ(answer.value("error", ""),
                      std::string("command app_info not allowed on window \"main\" for ") + c.origin)
                << c.name;
        }
    }
    // Frames never hold the bridge; a frame of another host cannot reach its parent's.
    const auto same = report("same-origin-frame", *shell);
    EXPECT_EQ(same.value("bridge", ""), "undefined") << same.dump();
    const auto foreign = report("foreign-frame", *shell);
    EXPECT_EQ(foreign.value("bridge", ""), "undefined") << foreign.dump();
    EXPECT_EQ(foreign.value("parent", ""), "blocked") << foreign.dump();

    // Only the two admitted calls reached the dispatcher.
    EXPECT_EQ(shell->command_log(), "app_info\napp_info\n");
}

TEST_F(ShellWindow, BadInputGetsClearErrorsAndTheShellKeepsRunning) {
    site_->page("/bad.html", R"(<!doctype html><script src="/driver.js"></script><script>
function deep(n) { var v = 0; for (var i = 0; i < n; i++) v = [v]; return { v: v }; }
var cases = [
  ['unknown', 'no_such_command', {}],
  ['upper-case', 'APP_INFO', {}],
  ['hyphen', 'app-info', {}],
  ['array', 'app_info', [1, 2]],
  ['string', 'app_info', 'text'],
  ['null', 'app_info', null],
  ['oversized', 'app_info', { big: 'x'.repeat(5 * 1024 * 1024) }],
  ['deep', 'app_info', deep(1000)],
  ['lone-surrogate', 'app_info', { text: '\uD800' }],
  ['missing-argument', 'tw_test_gate', { parties: 1 }],
  ['wrong-type', 'tw_test_gate', { gate: 5, parties: 1 }],
  ['emit-from-page', 'plugin:event|emit', { event: 'stream://event' }],
  ['maximize', 'plugin:window|maximize', { label: 'main' }],
  ['resize', 'plugin:window|set_size', { label: 'main', width: 10, height: 10 }],
  ['unmaximize', 'plugin:window|unmaximize', { label: 'main' }],
  ['after', 'app_info', {}]
];
(async function () { for (var c of cases) await twCall(c[0], c[1], c[2]); })();
</script>)");
    auto shell = start({std::string(FakeSite::kSite) + "/bad.html", {}, true, {}});

    const std::string refused = " not allowed on window \"main\" for https://127.0.0.1:8443";
    struct Case {
        const char* name;
        std::string error;  // "" when the call must succeed
        bool prefix = false;
    } cases[] = {
        {"unknown", "command no_such_command" + refused},
        {"upper-case", "command APP_INFO" + refused},
        {"hyphen", "command app-info" + refused},
        {"array", "invalid args for command app_info: the arguments must be a JSON object"},
        {"string", "invalid args for command app_info: the arguments must be a JSON object"},
        {"null", "invalid args for command app_info: the arguments must be a JSON object"},
        {"oversized", "invalid args for command app_info: the arguments are larger than 4194304 bytes"},
        {"deep", "invalid args for command app_info: the arguments are nested deeper than 64 levels"},
        {"lone-surrogate", "invalid args for command app_info: [json.exception.parse_error", true},
        {"missing-argument",
         "invalid args `gate` for command `tw_test_gate`: command tw_test_gate missing required key gate"},
        {"wrong-type", "invalid args `gate` for command `tw_test_gate`: invalid type: integer `5`, expected a string"},
        {"emit-from-page", "command plugin:event|emit" + refused},
        {"maximize", "command plugin:window|maximize" + refused},
        {"resize", "command plugin:window|set_size" + refused},
        {"unmaximize", "command plugin:window|unmaximize" + refused},
        {"after", ""},
    };
    for (const auto& c : cases) {
        const auto answer = report(c.name, *shell);
        if (c.error.empty()) {
            EXPECT_EQ(answer.value("ok", false), true) << c.name << ": " << answer.dump();
            continue;
        }
        EXPECT_EQ(answer.value("ok", true), false) << c.name << ": " << answer.dump();
        const std::string error = answer.value("error", "");
        if (c.prefix) EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        else EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(shell->running());
}

TEST_F(ShellWindow, LongCommandsRunTogetherWhileTheWindowAnswers) {
    site_->page("/long.html", R"(<!doctype html><script src="/driver.js"></script><script>
var ipc = window.__TW_IPC__;
var settled = { a: false, b: false };
var a = ipc.invoke('tw_test_gate', { gate: 'g', parties: 3 }).finally(function () { settled.a = true; });
var b = ipc.invoke('tw_test_gate', { gate: 'g', parties: 3 }).finally(function () { settled.b = true; });
ipc.invoke('app_info').then(function (info) {
  // Both long calls still wait for the third while this one is answered.
  return twReport('while-waiting', { info: info, settled: Object.assign({}, settled) });
}).then(function () {
  return Promise.all([a, b, ipc.invoke('tw_test_gate', { gate: 'g', parties: 3 })]);
}).then(function (all) { twReport('gates', { ok: true, value: all }); },
        function (e) { twReport('gates', { ok: false, error: String(e) }); });
</script>)");
    auto shell = start({std::string(FakeSite::kSite) + "/long.html", {}, true, {}});
    const auto during = report("while-waiting", *shell);
    EXPECT_EQ(during["info"].value("version", ""), "0.4.448") << during.dump();
    EXPECT_EQ(during["settled"], (nlohmann::json{{"a", false}, {"b", false}})) << during.dump();
    const auto gates = report("gates", *shell);
    EXPECT_EQ(gates, (nlohmann::json{{"ok", true}, {"value", {"open", "open", "open"}}})) << gates.dump();
}

TEST_F(ShellWindow, ListenersGetEventsUntilTheyUnlisten) {
    site_->page("/events.html", R"(<!doctype html><script src="/driver.js"></script><script>
var ipc = window.__TW_IPC__;
var got = [];
ipc.listen('stream://event', function (e) { got.push(e.payload); }).then(async function (unlisten) {
  await ipc.invoke('tw_test_emit', { event: 'stream://event', payload: { event: 'starting' } });
  await ipc.invoke('tw_test_emit', { event: 'other://event', payload: { event: 'not-for-us' } });
  await ipc.invoke('tw_test_emit', { event: 'stream://event', payload: { event: 'exit', code: 5 } });
  // Events travel apart from answers: wait for the two before going on.
  while (got.length < 2) await new Promise(function (r) { setTimeout(r, 20); });
  await unlisten();
  await ipc.invoke('tw_test_emit', { event: 'stream://event', payload: { event: 'late' } });
  await ipc.invoke('app_info');
  twReport('events', got);
});
</script>)");
    auto shell = start({std::string(FakeSite::kSite) + "/events.html", {}, true, {}});
    const auto events = report("events", *shell);
    EXPECT_EQ(events, (nlohmann::json::array({{{"event", "starting"}}, {{"event", "exit"}, {"code", 5}}})))
        << events.dump();
}

TEST_F(ShellWindow, TheLocalPagesPolicyRunsOnlyHashedScriptsAndANewStyleNonceEachLoad) {
    auto shell = start({"/__test/csp.html", {}, true, {}});
    const auto first = report("csp-first", *shell);
    const auto second = report("csp-second", *shell);
    for (const auto& load : {first, second}) {
        EXPECT_EQ(load.value("hashed", false), true) << load.dump();
        EXPECT_EQ(load.value("unhashed", true), false) << load.dump();
        EXPECT_EQ(load.value("withNonce", ""), "rgb(1, 2, 3)") << load.dump();
        EXPECT_NE(load.value("withoutNonce", ""), "rgb(4, 5, 6)") << load.dump();
        EXPECT_EQ(load.value("meta", 0), 1) << load.dump();
        EXPECT_GE(load.value("nonce", "").size(), 16u) << load.dump();
    }
    EXPECT_NE(first.value("nonce", "a"), second.value("nonce", "b"));
}

TEST_F(ShellWindow, ALogFolderThatCannotBeWrittenNeverStopsTheShell) {
    const std::string blocked = folder_.path() + "/data-is-a-file";
    std::ofstream(blocked) << "x";
    auto shell = start({"/__test/start.html", {}, true, {{"XDG_DATA_HOME", blocked}}});
    const auto info = report("local-app-info", *shell);
    EXPECT_EQ(info.value("text", ""), R"({"version":"0.4.448","platform":"linux"})") << info.dump();
    EXPECT_TRUE(wait_until([&] { return shell->windows().size() == 1; }));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(read_file(blocked), "x");
}

}  // namespace
}  // namespace tw::shell::testing

namespace tw::shell::testing {
namespace {

TEST_F(ShellWindow, APageMinimizesTheWindowThroughTheWindowCommands) {
    site_->page("/minimize.html", R"(<!doctype html><script src="/driver.js"></script><script>
twCall('minimize', 'plugin:window|minimize', { label: 'main' });
</script>)");
    auto shell = start({std::string(FakeSite::kSite) + "/minimize.html", {}, true, {}});
    const auto answer = report("minimize", *shell);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return !(ids = shell->windows("Tarnwhistle", false)).empty(); }));
    std::optional<std::string> state;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& id : ids) {
            state = run_capture({"xprop", "-id", id, "_NET_WM_STATE"}, {{"DISPLAY", display_->name()}});
            if (state && state->find("_NET_WM_STATE_HIDDEN") != std::string::npos) return true;
        }
        return false;
    })) << state.value_or("");
    EXPECT_TRUE(shell->running());
}

// A page whose title bar is a drag region; each press on the bar is reported
// with its click count.
constexpr const char* kTitleBarPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<div id="bar" data-tw-drag-region style="position:absolute; left:0; top:0; width:100%; height:80px; background:#444"></div>
<script>
var presses = 0;
document.getElementById('bar').addEventListener('mousedown', function (e) {
  twReport('bar-press-' + (++presses), { detail: e.detail, region: e.target.id });
});
twReport('title-bar-page', {});
</script>
</body>)HTML";

TEST_F(ShellWindow, ADoubleClickOnADragRegionMaximizesTheWindowAndASecondRestoresIt) {
    site_->page("/title-bar.html", kTitleBarPage);
    auto shell = start({std::string(FakeSite::kSite) + "/title-bar.html", {}, true, {}});
    report("title-bar-page", *shell);
    const std::map<std::string, std::string> x = {{"DISPLAY", display_->name()}};
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return (ids = shell->windows()).size() == 1; }));
    const std::string id = ids[0];
    auto geometry = [&] { return run_capture({"xdotool", "getwindowgeometry", "--shell", id}, x).value_or(""); };
    auto maximized = [&] {
        const auto state = run_capture({"xprop", "-id", id, "_NET_WM_STATE"}, x).value_or("");
        return state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos &&
               state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return geometry().find("WIDTH=1280\nHEIGHT=800\n") != std::string::npos; }))
        << geometry();
    ASSERT_FALSE(maximized());

    struct Step {
        int x;  // a point of the bar, apart from the last one so the clicks count anew
        bool maximized;
        const char* size;
    } steps[] = {
        {300, true, "WIDTH=1600\nHEIGHT=1000\n"},  // the whole screen
        {900, false, "WIDTH=1280\nHEIGHT=800\n"},
    };
    int presses = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.x);
        ASSERT_TRUE(run_capture({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(step.x), "40",
                                 "click", "--repeat", "2", "--delay", "50", "1"},
                                x));
        // Both presses landed on the bar, the second as the double-click.
        for (int detail : {1, 2}) {
            const auto press = report("bar-press-" + std::to_string(++presses), *shell);
            EXPECT_EQ(press, (nlohmann::json{{"detail", detail}, {"region", "bar"}})) << press.dump();
        }
        EXPECT_TRUE(wait_until([&] { return maximized() == step.maximized; }))
            << run_capture({"xprop", "-id", id, "_NET_WM_STATE"}, x).value_or("") << "\nshell.log:\n"
            << read_file(shell->log_dir() + "/shell.log");
        EXPECT_TRUE(wait_until([&] { return geometry().find(step.size) != std::string::npos; })) << geometry();
    }
    EXPECT_TRUE(shell->running());
}

TEST_F(ShellWindow, APageThatClosesTheWindowEndsTheShell) {
    site_->page("/close.html", R"(<!doctype html><script src="/driver.js"></script><script>
twReport('closing', {}).then(function () { window.__TW_IPC__.invoke('plugin:window|close', { label: 'main' }); });
</script>)");
    auto shell = start({std::string(FakeSite::kSite) + "/close.html", {}, true, {}});
    ASSERT_TRUE(site_->wait_report("closing"));
    EXPECT_EQ(shell->wait_exit(), std::optional<int>(0)) << shell->stderr_text();
}

}  // namespace
}  // namespace tw::shell::testing

namespace tw::shell::testing {
namespace {

// The window's own navigations and its frames', with the navigation policy in
// force and a stand-in for the default browser.
class ShellWindowNavigation : public ShellWindow {
protected:
    std::unique_ptr<ShellProcess> start_policed(const std::string& page) {
        ShellOptions o;
        o.first_page = std::string(FakeSite::kSite) + page;
        o.allow_all_navigation = false;
        o.env = {{"PATH", browser_.path_env()}};
        return start(std::move(o));
    }
    // A real click of the player at a point of the window's page.
    void click(const ShellProcess& shell, int x, int y) {
        std::vector<std::string> ids;
        ASSERT_TRUE(wait_until([&] { return !(ids = shell.windows()).empty(); }));
        ASSERT_TRUE(run_capture({"xdotool", "mousemove", "--sync", "--window", ids[0], std::to_string(x),
                                 std::to_string(y), "click", "1"},
                                {{"DISPLAY", display_->name()}}));
    }
    // The report of that name after the first `earlier` ones, waiting for it.
    nlohmann::json report_after(const std::string& name, int earlier, const ShellProcess& shell) {
        std::optional<Report> found;
        EXPECT_TRUE(wait_until([&] {
            int seen = 0;
            for (const auto& r : site_->reports())
                if (r.name == name && seen++ == earlier) found = r;
            return found.has_value();
        })) << "no report " << name << " after " << earlier << "; shell stderr:\n" << shell.stderr_text();
        return found ? found->json() : nlohmann::json();
    }
    int reports_named(const std::string& name) const {
        int n = 0;
        for (const auto& r : site_->reports()) n += r.name == name;
        return n;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
        return n;
    }
    // The page's own colour at a point of the window (centred on the screen).
    bool page_shows(int x, int y) const {
        int r = 0, g = 0, b = 0;
        return display_->pixel(160 + x, 100 + y, r, g, b) && std::abs(r - 32) <= 4 && std::abs(g - 160) <= 4 &&
               std::abs(b - 96) <= 4;
    }

    BrowserStub browser_;
};

// A site page with a frame of another origin (the site's host on another
// port), and a link to an outside address below it.
constexpr const char* kFramedPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<iframe src="https://127.0.0.1:8444/third.html"
        style="position:absolute; left:0; top:0; width:600px; height:300px; border:0"></iframe>
<a href="https://127.0.0.1:8444/outside"
   style="position:absolute; left:0; top:400px; width:600px; height:200px; display:block; background:#888">out</a>
<script>
twReport('framed-page', location.href);
document.body.onclick = function (e) { if (e.target === document.body) twReport('still-here', location.href); };
</script>
</body>)HTML";

// The third party's frame: it loads, then goes to another of its pages by
// script; each has a link for a new window.
constexpr const char* kThirdPage = R"HTML(<!doctype html>
<body style="margin:0">
<script src="/driver.js"></script>
<a href="https://example.invalid/from-frame" target="_blank"
   style="display:block; width:600px; height:300px; background:#444">new window</a>
<script>
twReport(location.pathname, location.href).then(function () {
  if (location.pathname === '/third.html') location.href = 'https://127.0.0.1:8444/third-next.html';
});
</script>
</body>)HTML";

TEST_F(ShellWindowNavigation, AThirdPartyFrameLoadsInItsFrameAndOpensTheBrowserOnlyForThePlayersClicks) {
    site_->page("/framed.html", kFramedPage);
    site_->page("/third.html", kThirdPage);
    site_->page("/third-next.html", kThirdPage);
    auto shell = start_policed("/framed.html");

    EXPECT_EQ(report("framed-page", *shell), std::string(FakeSite::kSite) + "/framed.html");
    // The frame's pages load inside it, the first one and the one its script went to.
    EXPECT_EQ(report("/third.html", *shell), "https://127.0.0.1:8444/third.html");
    EXPECT_EQ(report("/third-next.html", *shell), "https://127.0.0.1:8444/third-next.html");
    EXPECT_TRUE(wait_until([&] { return page_shows(1000, 600); })) << "the window left the page";
    EXPECT_EQ(browser_.opened(), "");

    // The player's click on the frame's new-window link, then on the page's
    // outside link: one browser call each, and the window stays on the page.
    click(*shell, 300, 150);
    ASSERT_TRUE(browser_.wait_opened("https://example.invalid/from-frame")) << shell->stderr_text();
    click(*shell, 300, 500);
    ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8444/outside")) << shell->stderr_text();
    EXPECT_EQ(browser_.opened(), "https://example.invalid/from-frame\nhttps://127.0.0.1:8444/outside\n");
    EXPECT_EQ(site_->gets("/outside"), 0) << "the window asked for the outside page";
    // The page still answers the player, and still shows.
    click(*shell, 1000, 600);
    EXPECT_EQ(report("still-here", *shell), std::string(FakeSite::kSite) + "/framed.html");
    EXPECT_TRUE(page_shows(1000, 600)) << "the window left the page";
    EXPECT_EQ(reports_named("framed-page"), 1);
    EXPECT_EQ(shell->windows().size(), 1u);

    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(count(log, "] open /framed.html\n"), 1) << log;
    EXPECT_EQ(log.find("8444"), std::string::npos) << log;
    EXPECT_EQ(log.find("third"), std::string::npos) << log;
    EXPECT_TRUE(shell->running());
}

// New-window requests: a script's own open nothing; the player's clicks on a
// site link, on outside addresses and on a site link that redirects outside are
// each judged once.
constexpr const char* kNewWindowPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<a href="https://example.invalid/blank-link" target="_blank"
   style="position:absolute; left:0; top:0; width:300px; height:200px; display:block; background:#888">out</a>
<div onclick="window.open('https://example.invalid/by-click')"
     style="position:absolute; left:320px; top:0; width:300px; height:200px; background:#444"></div>
<a href="/opened.html?from=click" target="_blank"
   style="position:absolute; left:640px; top:0; width:300px; height:200px; display:block; background:#222">site</a>
<a href="/goes-out?from=click" target="_blank"
   style="position:absolute; left:960px; top:0; width:300px; height:200px; display:block; background:#666">redirect</a>
<script>
var made = [window.open('https://user:pw@example.invalid/no-click?token=s3cret#frag'),
            window.open('/opened.html?from=script')];
twReport('new-window-page', made.map(function (w) { return w === null; }));
</script>
</body>)HTML";

constexpr const char* kOpenedPage = R"HTML(<!doctype html><script src="/driver.js"></script>
<script>twReport('opened', location.href);</script>)HTML";

TEST_F(ShellWindowNavigation, NewWindowRequestsAreJudgedOnceAndOnlyForThePlayersClicks) {
    site_->page("/new-window.html", kNewWindowPage);
    site_->page("/opened.html", kOpenedPage);
    site_->redirect("/goes-out", "https://127.0.0.1:8444/after-redirect");
    auto shell = start_policed("/new-window.html");

    EXPECT_EQ(report("new-window-page", *shell), nlohmann::json::array({true, true}));
    ASSERT_TRUE(wait_until([&] { return page_shows(1000, 600); }));
    click(*shell, 150, 100);
    ASSERT_TRUE(browser_.wait_opened("https://example.invalid/blank-link")) << shell->stderr_text();
    click(*shell, 470, 100);
    ASSERT_TRUE(browser_.wait_opened("https://example.invalid/by-click")) << shell->stderr_text();
    click(*shell, 1110, 100);
    ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8444/after-redirect")) << shell->stderr_text();
    EXPECT_EQ(site_->gets("/after-redirect"), 0) << "the window asked for the outside page";
    EXPECT_EQ(reports_named("opened"), 0) << "a script's own request opened a page";
    // The window is still on the page: its site link opens in it.
    click(*shell, 790, 100);
    EXPECT_EQ(report("opened", *shell), std::string(FakeSite::kSite) + "/opened.html?from=click");

    EXPECT_EQ(browser_.opened(),
              "https://example.invalid/blank-link\nhttps://example.invalid/by-click\n"
              "https://127.0.0.1:8444/after-redirect\n");
    EXPECT_EQ(reports_named("opened"), 1);
    EXPECT_EQ(shell->windows().size(), 1u);
    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(count(log, "] open /new-window.html\n"), 1) << log;
    EXPECT_EQ(count(log, "] open /opened.html\n"), 1) << log;
    EXPECT_EQ(count(log, "] open /goes-out\n"), 1) << log;
    EXPECT_EQ(log.find("from="), std::string::npos) << log;
    // A script's own requests are refused, each said once, without the
    // address's query, fragment or sign-in.
    EXPECT_EQ(count(log, "] new window without a click, nothing opened: https://example.invalid/no-click\n"), 1)
        << log;
    EXPECT_EQ(count(log, "] new window without a click, nothing opened: https://127.0.0.1:8443/opened.html\n"), 1)
        << log;
    EXPECT_EQ(count(log, "new window without a click"), 2) << log;
    for (const char* secret : {"s3cret", "frag", "pw@", "user:"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A site page with a third party's frame that floods the shell with requests
// it refuses: the page asks the shell for an answer once the frame is done.
constexpr const char* kFloodedPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<iframe src="https://127.0.0.1:8444/flood.html" style="width:300px; height:100px; border:0"></iframe>
<script>
addEventListener('message', function (e) {
  if (e.origin !== 'https://127.0.0.1:8444') return;
  twReport('flood', e.data).then(function () { return twCall('after-flood', 'app_info', {}); });
});
</script>
</body>)HTML";

// First it sends the window away by script eight times, each time once the
// last has gone ahead to be stopped (the frame then has its beforeunload);
// then it asks for a thousand new windows without a click: one at an address
// larger than shell.log may grow, then 999 with 4 KiB paths.
constexpr const char* kFloodFrame = R"HTML(<!doctype html><script>
var pad = 'x'.repeat(4096);
var away = 0;
addEventListener('beforeunload', function () { setTimeout(next, 0); });
next();
function next() {
  if (away < 8) {
    top.location = 'https://127.0.0.1:8444/away-' + away++ + '-' + pad;
    return;
  }
  var opened = 0;
  if (window.open('https://127.0.0.1:8444/huge-' + 'y'.repeat(2 * 1024 * 1024)) !== null) opened++;
  for (var i = 1; i < 1000; i++)
    if (window.open('https://127.0.0.1:8444/flood-' + i + '-' + pad) !== null) opened++;
  parent.postMessage({ away: away, opened: opened }, '*');
}
</script>)HTML";

TEST_F(ShellWindowNavigation, AFrameThatFloodsTheShellWithRefusedRequestsLeavesTheLogItsOwnLinesAndTheWindowAnswers) {
    site_->page("/flooded.html", kFloodedPage);
    site_->page("/flood.html", kFloodFrame);
    auto shell = start_policed("/flooded.html");
    EXPECT_EQ(report("flood", *shell), (nlohmann::json{{"away", 8}, {"opened", 0}}));
    const auto answer = report("after-flood", *shell);
    EXPECT_EQ(answer.value("text", ""), R"({"version":"0.4.448","platform":"linux"})") << answer.dump();

    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_FALSE(fs::exists(shell->log_dir() + "/shell.log.1")) << "shell.log was rotated";
    // The start line is still the first ("[YYYY-MM-DD HH:MM:SS] start ...").
    EXPECT_EQ(log.find("] start 0.4.448 -> https://127.0.0.1:8443/app\n"), 20u) << log.substr(0, 200);
    EXPECT_EQ(count(log, "] open /flooded.html\n"), 1) << log.substr(0, 200);
    // The first five of each kind, then a count at the 100th, 200th ... 900th
    // and 1000th.
    const std::string sent_away = "] navigation of the window without a click refused: https://127.0.0.1:8444/away-";
    EXPECT_EQ(count(log, sent_away), 5) << log.substr(0, 2000);
    EXPECT_EQ(count(log, sent_away + "0-xxx"), 1);
    const std::string refused = "] new window without a click, nothing opened: https://127.0.0.1:8444/";
    EXPECT_EQ(count(log, refused), 15) << log.substr(0, 2000);
    EXPECT_EQ(count(log, " so far)\n"), 10);
    EXPECT_NE(log.find(refused + "flood-999-xxx"), std::string::npos);
    EXPECT_NE(log.find("xxx... (1000 so far)\n"), std::string::npos);
    // The huge address is named in part.
    const auto huge = log.find(refused + "huge-yyy");
    ASSERT_NE(huge, std::string::npos);
    const auto huge_end = log.find('\n', huge);
    EXPECT_LT(huge_end - huge, 1024u);
    EXPECT_EQ(log.compare(huge_end - 3, 3, "..."), 0) << log.substr(huge, huge_end - huge);
    EXPECT_EQ(browser_.opened(), "");
    EXPECT_EQ(shell->windows().size(), 1u);
    EXPECT_EQ(reports_named("flood"), 1) << "the page was loaded again";
}

}  // namespace
}  // namespace tw::shell::testing

namespace tw::shell::testing {
namespace {

// A site page that tries to relax document.domain, with a frame of its own
// origin and one of another origin on the same host, which tries the same.
constexpr const char* kBridgeFramesPage = R"HTML(<!doctype html><script src="/driver.js"></script>
<script>
function relax(doc, setter) {
  try { setter.call(doc, '127.0.0.1'); return 'changed'; } catch (e) { return e.name; }
}
var own = Object.getOwnPropertyDescriptor(Document.prototype, 'domain').set;
twReport('main-frame-domain', relax(document, own));
</script>
<iframe src="/same-origin-child.html"></iframe>
<iframe src="https://127.0.0.1:8444/cross-origin-child.html"></iframe>)HTML";

// Reports what a child frame reached: the parent's bridge and the result of
// relaxing document.domain, its own and the parent's through its own setter.
constexpr const char* kBridgeChildPage = R"HTML(<!doctype html><script src="/driver.js"></script>
<script>
var label = location.pathname.slice(1, -5);
var setter = Object.getOwnPropertyDescriptor(Document.prototype, 'domain').set;
var seen = { own: typeof window.__TW_IPC__ };
try { setter.call(document, '127.0.0.1'); seen.domain = 'changed'; } catch (e) { seen.domain = e.name; }
try { setter.call(parent.document, '127.0.0.1'); seen.parentDomain = 'changed'; } catch (e) { seen.parentDomain = e.name; }
var call;
try {
  call = parent.__TW_IPC__.invoke('app_info', {}).then(function (v) { return { ok: true, value: v }; },
                                                       function (e) { return { ok: false, error: String(e) }; });
} catch (e) {
  call = Promise.resolve({ ok: false, error: e.name });
}
call.then(function (r) { seen.parentCall = r; twReport(label, seen); });
</script>)HTML";

TEST_F(ShellWindow, ASameOriginFrameSharesThePagesAdmissionAndAnotherOriginNeverReachesTheCommands) {
    site_->page("/bridge-frames.html", kBridgeFramesPage);
    site_->page("/same-origin-child.html", kBridgeChildPage);
    site_->page("/cross-origin-child.html", kBridgeChildPage);
    auto shell = start_on_site("/bridge-frames.html");

    // No document in the window may relax document.domain, not even through
    // another frame's setter.
    EXPECT_EQ(report("main-frame-domain", *shell), "SecurityError");
    const auto same = report("same-origin-child", *shell);
    EXPECT_EQ(same.value("own", ""), "undefined") << same.dump();
    EXPECT_EQ(same.value("domain", ""), "SecurityError") << same.dump();
    EXPECT_EQ(same.value("parentDomain", ""), "SecurityError") << same.dump();
    EXPECT_EQ(same["parentCall"],
              (nlohmann::json{{"ok", true}, {"value", {{"version", "0.4.448"}, {"platform", "linux"}}}}))
        << same.dump();

    const auto cross = report("cross-origin-child", *shell);
    EXPECT_EQ(cross.value("own", ""), "undefined") << cross.dump();
    EXPECT_EQ(cross.value("domain", ""), "SecurityError") << cross.dump();
    EXPECT_EQ(cross.value("parentDomain", ""), "SecurityError") << cross.dump();
    EXPECT_EQ(cross["parentCall"], (nlohmann::json{{"ok", false}, {"error", "SecurityError"}})) << cross.dump();

    // Only the same-origin frame's call reached the dispatcher.
    EXPECT_EQ(shell->command_log(), "app_info\n");
}

}  // namespace
}  // namespace tw::shell::testing

namespace tw::shell::testing {
namespace {

// A site page with a request of its own in flight while the player follows an
// outside link and submits a form to an outside address, and then follows a
// link to a page of the site that redirects outside; it notes any sign of
// leaving (beforeunload, pagehide) and reports what its requests got.
constexpr const char* kQuietPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<a href="https://127.0.0.1:8444/outside-link?q=1"
   style="position:absolute; left:0; top:0; width:400px; height:200px; display:block; background:#888">out</a>
<form action="https://127.0.0.1:8444/outside-form" method="get">
  <input type="hidden" name="q" value="a b">
  <button type="submit" style="position:absolute; left:500px; top:0; width:400px; height:200px">send</button>
</form>
<a href="/goes-out?q=1"
   style="position:absolute; left:0; top:250px; width:400px; height:200px; display:block; background:#666">site</a>
<script>
var events = [];
['beforeunload', 'pagehide'].forEach(function (name) {
  addEventListener(name, function () { events.push(name); navigator.sendBeacon('/report/event-' + name, name); });
});
function held(path) {
  return fetch(path).then(function (r) { return r.text(); })
    .then(function (t) { return { ok: true, body: t }; }, function (e) { return { ok: false, error: String(e) }; })
    .then(function (r) { r.events = events.slice(); return twReport(path, r); });
}
twReport('quiet-page', location.href)
  .then(function () { return held('/held-link'); })
  .then(function () { return held('/held-form'); })
  .then(function () { return twReport('script-goes-on', events); });
document.body.onclick = function (e) { if (e.target === document.body) twReport('still-here', events); };
</script>
</body>)HTML";

TEST_F(ShellWindowNavigation, AnOutsideLinkOrFormOpensTheBrowserOnceAndLeavesThePageUndisturbed) {
    site_->page("/quiet.html", kQuietPage);
    site_->hold("/held-link");
    site_->hold("/held-form");
    // A page of the site that sends the player on outside.
    site_->redirect("/goes-out", "https://127.0.0.1:8444/after-redirect?q=1");
    auto shell = start_policed("/quiet.html");
    EXPECT_EQ(report("quiet-page", *shell), std::string(FakeSite::kSite) + "/quiet.html");
    ASSERT_TRUE(wait_until([&] { return page_shows(1000, 600); }));

    struct Case {
        const char* held;
        int x, y;
        const char* opened;
    } cases[] = {
        {"/held-link", 200, 100, "https://127.0.0.1:8444/outside-link?q=1"},
        {"/held-form", 700, 100, "https://127.0.0.1:8444/outside-form?q=a+b"},
    };
    std::string opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        // The page's request is in flight when the player clicks.
        ASSERT_TRUE(wait_until([&] { return site_->gets(c.held) == 1; }));
        click(*shell, c.x, c.y);
        ASSERT_TRUE(browser_.wait_opened(c.opened)) << shell->stderr_text();
        opened += std::string(c.opened) + "\n";
        site_->release(c.held);
        EXPECT_EQ(report(c.held, *shell),
                  (nlohmann::json{{"ok", true}, {"body", "released"}, {"events", nlohmann::json::array()}}));
    }
    EXPECT_EQ(report("script-goes-on", *shell), nlohmann::json::array());
    EXPECT_EQ(browser_.opened(), opened);
    EXPECT_EQ(reports_named("event-beforeunload") + reports_named("event-pagehide"), 0);

    // The player's click on a link to a page of the site that redirects
    // outside: the browser opens once at the redirect's address and the
    // window keeps the page, which still answers the player. That navigation
    // had started in the window before its redirect came, so the page had its
    // beforeunload (and its loads in flight would have stopped), but it was
    // never left: no pagehide.
    click(*shell, 200, 350);
    ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8444/after-redirect?q=1")) << shell->stderr_text();
    opened += "https://127.0.0.1:8444/after-redirect?q=1\n";
    click(*shell, 1000, 600);
    EXPECT_EQ(report("still-here", *shell), nlohmann::json::array({"beforeunload"}));
    EXPECT_EQ(browser_.opened(), opened);
    EXPECT_EQ(site_->gets("/outside-link") + site_->gets("/outside-form") + site_->gets("/after-redirect"), 0)
        << "the window asked for the outside page";
    EXPECT_EQ(site_->gets("/goes-out"), 1);
    EXPECT_EQ(reports_named("quiet-page"), 1);
    EXPECT_TRUE(page_shows(1000, 600)) << "the window left the page";
    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(count(log, "] open /quiet.html\n"), 1) << log;
    EXPECT_EQ(count(log, "] open /goes-out\n"), 1) << log;
    EXPECT_EQ(log.find("8444"), std::string::npos) << log;
}

// A third party's frame that sends the window elsewhere by script, without a
// click of the player: to the address in the page's ?to=.
constexpr const char* kBustedPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<script>
var frame = document.createElement('iframe');
frame.src = 'https://127.0.0.1:8444/buster.html' + location.search;
frame.style.cssText = 'width:300px; height:100px; border:0';
document.body.appendChild(frame);
twReport('busted-page', location.href);
document.body.onclick = function (e) {
  if (e.target === document.body) twReport('still-here', location.href).then(function () { twCall('calls', 'app_info'); });
};
</script>
</body>)HTML";

constexpr const char* kBusterPage = R"HTML(<!doctype html><script src="/driver.js"></script><script>
var result;
try { top.location = new URLSearchParams(location.search).get('to'); result = 'set'; } catch (e) { result = e.name; }
twReport('buster', result);
</script>)HTML";

TEST_F(ShellWindowNavigation, AFrameThatSendsTheWindowAwayWithoutAClickOpensNothingAndIsLogged) {
    site_->page("/busted.html", kBustedPage);
    site_->page("/buster.html", kBusterPage);
    // A page of the site that sends the window on outside: the redirect goes
    // no further than the navigation it continues.
    site_->redirect("/goes-out", "https://127.0.0.1:8444/after-redirect?token=s3cret");
    struct Case {
        const char* to;       // where the frame sends the window
        const char* refused;  // the address the log names
        const char* via;      // the site's page on the way, or nothing
    } cases[] = {
        {"https://127.0.0.1:8444/busted?token=s3cret", "https://127.0.0.1:8444/busted", nullptr},
        {"https://127.0.0.1:8443/goes-out?token=s3cret", "https://127.0.0.1:8444/after-redirect", "/goes-out"},
    };
    // Each case clicks a point of its own: xdotool's --sync waits long for a
    // pointer that need not move.
    int y = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        y += 50;
        const std::string page = "/busted.html?to=" + query_escape(c.to);
        const int pages_before = reports_named("busted-page");
        auto shell = start_policed(page);
        EXPECT_EQ(report_after("busted-page", pages_before, *shell), std::string(FakeSite::kSite) + page);
        const std::string line = std::string("] navigation of the window without a click refused: ") + c.refused + "\n";
        std::string log;
        EXPECT_TRUE(wait_until([&] { return (log = read_file(shell->log_dir() + "/shell.log")).find(line) != std::string::npos; }))
            << log;
        // The page is still there, answers the player and reaches the shell.
        ASSERT_TRUE(wait_until([&] { return page_shows(1000, y); }));
        const int here_before = reports_named("still-here");
        click(*shell, 1000, y);
        EXPECT_EQ(report_after("still-here", here_before, *shell), std::string(FakeSite::kSite) + page);
        const auto calls = report_after("calls", here_before, *shell);
        EXPECT_EQ(calls.value("text", ""), R"({"version":"0.4.448","platform":"linux"})") << calls.dump();
        log = read_file(shell->log_dir() + "/shell.log");
        EXPECT_EQ(count(log, line), 1) << log;
        EXPECT_EQ(count(log, "without a click"), 1) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        if (c.via) {
            EXPECT_EQ(count(log, std::string("] open ") + c.via + "\n"), 1) << log;
        }
        EXPECT_EQ(browser_.opened(), "");
        EXPECT_EQ(reports_named("busted-page"), pages_before + 1);
    }
    EXPECT_EQ(site_->gets("/busted") + site_->gets("/after-redirect"), 0) << "the window asked for the outside page";
    EXPECT_EQ(site_->gets("/goes-out"), 1);
}

// A site page with a request in flight and a third party's frame whose links
// send the window elsewhere: one clicked by its script, one by the player.
constexpr const char* kTopLinkPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<iframe src="https://127.0.0.1:8444/top-links.html"
        style="position:absolute; left:0; top:0; width:600px; height:450px; border:0"></iframe>
<script>
var events = [];
['beforeunload', 'pagehide'].forEach(function (name) {
  addEventListener(name, function () { events.push(name); navigator.sendBeacon('/report/event-' + name, name); });
});
function held(path) {
  return fetch(path).then(function (r) { return r.text(); })
    .then(function (t) { return { ok: true, body: t }; }, function (e) { return { ok: false, error: String(e) }; })
    .then(function (r) { r.events = events.slice(); return twReport(path, r); });
}
held('/held-top').then(function () { return held('/held-top-form'); });
</script>
</body>)HTML";

constexpr const char* kTopLinksFrame = R"HTML(<!doctype html>
<body style="margin:0">
<script src="/driver.js"></script>
<a href="https://127.0.0.1:8444/from-frame?q=1" target="_top"
   style="display:block; width:600px; height:300px; background:#444">to the window</a>
<form action="https://127.0.0.1:8444/frame-form" target="_top">
  <input type="hidden" name="q" value="a b">
  <button type="submit" style="display:block; width:600px; height:100px">send</button>
</form>
<a id="scripted" href="https://127.0.0.1:8444/scripted?q=1" target="_parent">by script</a>
<script>document.getElementById('scripted').click(); twReport('top-links', location.href);</script>
</body>)HTML";

TEST_F(ShellWindowNavigation, AFramesLinkOrFormToTheWindowOpensTheBrowserOnlyForThePlayersClickAndStopsNothing) {
    site_->page("/top-link.html", kTopLinkPage);
    site_->page("/top-links.html", kTopLinksFrame);
    site_->hold("/held-top");
    site_->hold("/held-top-form");
    auto shell = start_policed("/top-link.html");
    EXPECT_EQ(report("top-links", *shell), "https://127.0.0.1:8444/top-links.html");
    ASSERT_TRUE(wait_until([&] { return site_->gets("/held-top") == 1; }));
    // The frame's script clicked its own link: without the player's click the
    // web view does not let a frame of another origin send the window away and
    // asks for a new window instead, which opens nothing and is said once.
    const std::string refused = "] new window without a click, nothing opened: https://127.0.0.1:8444/scripted\n";
    std::string log;
    EXPECT_TRUE(wait_until([&] { return (log = read_file(shell->log_dir() + "/shell.log")).find(refused) != std::string::npos; }))
        << log;
    EXPECT_EQ(browser_.opened(), "");
    // The player's clicks on the frame's link and on its form's button: the
    // browser, once each, while a request of the page is in flight.
    ASSERT_TRUE(wait_until([&] { return page_shows(1000, 600); }));
    struct Case {
        const char* held;
        int x, y;
        const char* opened;
    } cases[] = {
        {"/held-top", 300, 150, "https://127.0.0.1:8444/from-frame?q=1"},
        {"/held-top-form", 300, 350, "https://127.0.0.1:8444/frame-form?q=a+b"},
    };
    std::string opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        ASSERT_TRUE(wait_until([&] { return site_->gets(c.held) == 1; }));
        click(*shell, c.x, c.y);
        ASSERT_TRUE(browser_.wait_opened(c.opened)) << shell->stderr_text();
        opened += std::string(c.opened) + "\n";
        site_->release(c.held);
        EXPECT_EQ(report(c.held, *shell),
                  (nlohmann::json{{"ok", true}, {"body", "released"}, {"events", nlohmann::json::array()}}));
    }
    EXPECT_EQ(browser_.opened(), opened);
    EXPECT_EQ(site_->gets("/from-frame") + site_->gets("/frame-form") + site_->gets("/scripted"), 0)
        << "a request for the outside page went out";
    EXPECT_EQ(reports_named("event-beforeunload") + reports_named("event-pagehide"), 0);
    EXPECT_TRUE(page_shows(1000, 600)) << "the window left the page";
    log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(count(log, refused), 1) << log;
    EXPECT_EQ(count(log, "without a click"), 1) << log;
    EXPECT_EQ(log.find("q=1"), std::string::npos) << log;
}

// A site page whose own script sends the window to outside addresses in every
// way a script has, one step at a time, each once the test lets its request
// through; a request of the page is in flight at each.
constexpr const char* kOwnScriptPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<script>
var events = [];
['beforeunload', 'pagehide'].forEach(function (name) {
  addEventListener(name, function () { events.push(name); navigator.sendBeacon('/report/event-' + name, name); });
});
var out = 'https://127.0.0.1:8444';
var steps = [
  function () { location.href = out + '/href?q=1'; },
  function () { location.assign(out + '/assign?q=1'); },
  function () { location.replace(out + '/replace'); },
  function () { window.open(out + '/self', '_self'); },
  function () {
    var f = document.createElement('form');
    f.action = out + '/submitted'; f.method = 'post';
    document.body.appendChild(f); f.submit();
  },
  function () {
    var m = document.createElement('meta');
    m.httpEquiv = 'refresh'; m.content = '0;url=' + out + '/refresh';
    document.head.appendChild(m);
  }
];
(async function () {
  for (var i = 0; i <= steps.length; i++) {
    var r = await fetch('/step-' + i);
    if (await r.text() !== 'released') throw new Error('step ' + i);
    if (i < steps.length) steps[i]();
  }
  await twReport('own-script-done', events);
  // Last, to a page of the site that redirects outside (the navigation
  // starts in the window, and stops the page's loads).
  location.href = '/goes-out?q=1';
})().catch(function (e) { twReport('own-script-done', String(e)); });
</script>
</body>)HTML";

TEST_F(ShellWindowNavigation, TheWindowsOwnScriptSendsItOutsideInEveryWayTheBrowserOpensOnceAndThePageGoesOn) {
    site_->page("/own-script.html", kOwnScriptPage);
    const std::vector<std::string> opened = {
        "https://127.0.0.1:8444/href?q=1", "https://127.0.0.1:8444/assign?q=1", "https://127.0.0.1:8444/replace",
        "https://127.0.0.1:8444/self",     "https://127.0.0.1:8444/submitted",  "https://127.0.0.1:8444/refresh",
    };
    for (std::size_t i = 0; i <= opened.size(); ++i) site_->hold("/step-" + std::to_string(i));
    site_->redirect("/goes-out", "https://127.0.0.1:8444/after-redirect?q=1");
    auto shell = start_policed("/own-script.html");
    std::string expected;
    for (std::size_t i = 0; i <= opened.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string step = "/step-" + std::to_string(i);
        ASSERT_TRUE(wait_until([&] { return site_->gets(step) == 1; })) << "the page's script stopped";
        site_->release(step);
        if (i == opened.size()) break;
        ASSERT_TRUE(browser_.wait_opened(opened[i])) << browser_.opened();
        expected += opened[i] + "\n";
        EXPECT_EQ(browser_.opened(), expected);
    }
    EXPECT_EQ(report("own-script-done", *shell), nlohmann::json::array());
    // A redirect of the window's own navigation opens the browser as the
    // navigation itself would have.
    ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8444/after-redirect?q=1")) << browser_.opened();
    expected += "https://127.0.0.1:8444/after-redirect?q=1\n";
    EXPECT_EQ(browser_.opened(), expected);
    for (const char* path : {"/href", "/assign", "/replace", "/self", "/submitted", "/refresh", "/after-redirect"})
        EXPECT_EQ(site_->gets(path), 0) << path;
    EXPECT_EQ(site_->gets("/goes-out"), 1);
    EXPECT_TRUE(page_shows(1000, 600)) << "the window left the page";
    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(log.find("8444"), std::string::npos) << log;
    EXPECT_EQ(log.find("without a click"), std::string::npos) << log;
}

}  // namespace
}  // namespace tw::shell::testing

namespace tw::shell::testing {
namespace {

// Where nothing answers: a redirect there fails in the frame that follows it.
constexpr const char* kNowhere = "https://127.0.0.1:8449/nowhere";

// A site page with a third party's frame, a link to a page of the site that
// answers slowly, a link to a page whose own third-party frame sends the window
// to kNowhere at once, and a link to a page of the site that redirects outside.
constexpr const char* kOrderingPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<a href="/slow" style="position:absolute; left:0; top:200px; width:300px; height:200px; display:block; background:#888">slow</a>
<a href="/busted.html?to=https%3A%2F%2F127.0.0.1%3A8449%2Fnowhere"
   style="position:absolute; left:400px; top:200px; width:300px; height:200px; display:block; background:#666">second</a>
<a href="/goes-out" style="position:absolute; left:800px; top:200px; width:300px; height:200px; display:block; background:#444">out</a>
<script>
var frame = document.createElement('iframe');
frame.src = 'https://127.0.0.1:8444/ordering-frame.html' + location.search;
frame.style.cssText = 'position:absolute; left:0; top:0; width:300px; height:100px; border:0';
document.body.appendChild(frame);
twReport('ordering-page', location.href);
</script>
</body>)HTML";

// The frame waits for the test (the held request named in ?go=; the player's
// navigation stops it once, and it asks again), then adds a frame of its own
// at a page of the site that redirects to kNowhere; when that has failed, it
// reports, and with ?then=top sends the window to kNowhere by script itself.
constexpr const char* kOrderingFrame = R"HTML(<!doctype html><body><script src="/driver.js"></script><script>
var q = new URLSearchParams(location.search);
(async function () {
  for (;;) {
    try {
      var r = await fetch(q.get('go'));
      if (await r.text() === 'released') break;
    } catch (e) {}
    await new Promise(function (r) { setTimeout(r, 50); });
  }
  var f = document.createElement('iframe');
  var ended = new Promise(function (r) { f.onload = r; f.onerror = r; setTimeout(r, 3000); });
  f.src = 'https://127.0.0.1:8443/to-nowhere';
  document.body.appendChild(f);
  await ended;
  await twReport('frame-redirected', true);
  if (q.get('then') === 'top') top.location = 'https://127.0.0.1:8449/nowhere';
})();
</script></body>)HTML";

TEST_F(ShellWindowNavigation, AFramesRedirectDuringThePlayersNavigationLendsThePlayersClickToNoScript) {
    site_->page("/ordering.html", kOrderingPage);
    site_->page("/ordering-frame.html", kOrderingFrame);
    site_->page("/busted.html", kBustedPage);
    site_->page("/buster.html", kBusterPage);
    site_->redirect("/to-nowhere", kNowhere);
    site_->redirect("/goes-out", "https://127.0.0.1:8444/after-redirect");
    site_->hold("/slow");
    const std::string refused = std::string("] navigation of the window without a click refused: ") + kNowhere + "\n";
    struct Ordering {
        const char* name;
        bool frame_sends;  // the old page's frame sends the window itself; else the next page's frame
    } orderings[] = {
        {"the next page's frame", false},
        {"the old page's frame itself", true},
    };
    int round = 0;
    for (const auto& o : orderings) {
        SCOPED_TRACE(o.name);
        ++round;
        const std::string go = "/frame-go-" + std::to_string(round);
        site_->hold(go);
        const int pages_before = reports_named("ordering-page");
        auto shell = start_policed("/ordering.html?go=" + go + (o.frame_sends ? "&then=top" : ""));
        report_after("ordering-page", pages_before, *shell);
        ASSERT_TRUE(wait_until([&] { return page_shows(1000, 600); }));
        ASSERT_TRUE(wait_until([&] { return site_->gets(go) == 1; })) << "the frame is not waiting";
        // The player's click on the slow page's link: its request is in flight.
        click(*shell, 140 + 10 * round, 300);
        ASSERT_TRUE(wait_until([&] { return site_->gets("/slow") == round; }));
        // The player's navigation stopped the frame's request; it asks again.
        ASSERT_TRUE(wait_until([&] { return site_->gets(go) == 2; })) << site_->gets(go);
        const int redirected_before = reports_named("frame-redirected");
        site_->release(go);
        report_after("frame-redirected", redirected_before, *shell);
        EXPECT_EQ(site_->gets("/to-nowhere"), round) << "the frame's redirect did not happen";
        if (!o.frame_sends) {
            // The player's second click, on a page whose frame sends the window away at once.
            const int busted_before = reports_named("busted-page");
            click(*shell, 550 + 10 * round, 300);
            report_after("busted-page", busted_before, *shell);
        }
        std::string log;
        EXPECT_TRUE(wait_until([&] { return count(log = read_file(shell->log_dir() + "/shell.log"), refused) == 1; }))
            << log;
        ASSERT_TRUE(wait_until([&] { return page_shows(1000, 650); }));
        log = read_file(shell->log_dir() + "/shell.log");
        EXPECT_EQ(count(log, refused), 1) << log;
        EXPECT_EQ(count(log, "without a click"), 1) << log;
        EXPECT_EQ(browser_.opened(), "") << "the browser opened without a click";
        if (o.frame_sends) {
            // The window still opens the browser once for the player's click
            // on a site link that redirects outside.
            click(*shell, 950, 300);
            ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8444/after-redirect")) << shell->stderr_text();
            EXPECT_TRUE(wait_until([&] { return page_shows(1000, 650); }));
            EXPECT_EQ(browser_.opened(), "https://127.0.0.1:8444/after-redirect\n");
            EXPECT_EQ(site_->gets("/after-redirect"), 0) << "the window asked for the outside page";
        }
    }
    site_->release("/slow");
}

// A site page with a third party's frame that loads frames of its own.
constexpr const char* kOwnLoadsPage = R"HTML(<!doctype html>
<body style="margin:0; height:100vh; background:rgb(32,160,96)">
<script src="/driver.js"></script>
<iframe src="https://127.0.0.1:8444/own-loads-frame.html" style="width:300px; height:100px; border:0"></iframe>
<script>
addEventListener('message', function (e) {
  if (e.origin === 'https://127.0.0.1:8444') twReport('own-loads', e.data);
});
</script>
</body>)HTML";

// It sends the window to one of its pages by script (refused); once that has
// been stopped and the test lets it go on, it shows that page in a frame of its
// own, and adds 40 hidden frames at pages of the site with 60,000-byte paths.
constexpr const char* kOwnLoadsFrame = R"HTML(<!doctype html><body><script src="/driver.js"></script><script>
var page = 'https://127.0.0.1:8444/own-page.html';
addEventListener('beforeunload', function () {
  setTimeout(async function () {
    await fetch('/own-go');
    var f = document.createElement('iframe');
    f.src = page;
    document.body.appendChild(f);
    var loaded = 0, pad = 'p'.repeat(59990);
    for (var i = 0; i < 40; i++) {
      var h = document.createElement('iframe');
      h.style.display = 'none';
      h.onload = function () { if (++loaded === 40) parent.postMessage({ loaded: loaded }, '*'); };
      h.src = 'https://127.0.0.1:8443/' + pad + '-' + (1000 + i);
      document.body.appendChild(h);
    }
  }, 0);
}, { once: true });
top.location = page;
</script></body>)HTML";

TEST_F(ShellWindowNavigation, AFramesOwnLoadsAfterARefusedWindowNavigationStayInTheFrameAndOutOfTheLog) {
    site_->page("/own-loads.html", kOwnLoadsPage);
    site_->page("/own-loads-frame.html", kOwnLoadsFrame);
    site_->page("/own-page.html", R"(<!doctype html><script src="/driver.js"></script>
<script>twReport('own-page', window === top ? 'window' : 'frame');</script>)");
    site_->hold("/own-go");
    auto shell = start_policed("/own-loads.html");
    const std::string refused = "] navigation of the window without a click refused: https://127.0.0.1:8444/own-page.html\n";
    std::string log;
    ASSERT_TRUE(wait_until([&] { return count(log = read_file(shell->log_dir() + "/shell.log"), refused) == 1; }))
        << log;
    site_->release("/own-go");
    // The frame's own frame shows the page the window was refused.
    EXPECT_EQ(report("own-page", *shell), "frame");
    EXPECT_EQ(report("own-loads", *shell), (nlohmann::json{{"loaded", 40}}));
    ASSERT_TRUE(wait_until([&] { return page_shows(1000, 600); })) << "the window left the page";
    log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_EQ(count(log, refused), 1) << log.substr(0, 2000);
    EXPECT_EQ(count(log, "without a click"), 1) << log.substr(0, 2000);
    // The frame's loads are not the window's: shell.log keeps its start line and
    // names none of them.
    EXPECT_FALSE(fs::exists(shell->log_dir() + "/shell.log.1")) << "shell.log was rotated";
    EXPECT_EQ(log.find("] start 0.4.448 -> https://127.0.0.1:8443/app\n"), 20u) << log.substr(0, 200);
    EXPECT_EQ(count(log, "] open /own-loads.html\n"), 1) << log.substr(0, 200);
    EXPECT_EQ(log.find("ppppp"), std::string::npos) << log.size() << " bytes: " << log.substr(0, 2000);
    EXPECT_EQ(browser_.opened(), "");
    EXPECT_EQ(reports_named("own-page"), 1);
}

}  // namespace
}  // namespace tw::shell::testing
