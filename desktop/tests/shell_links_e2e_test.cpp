// End to end: the shell's test build under Xvfb and openbox against fake site
// hosts on 127.0.0.1 (site) and 127.0.0.2 (mirror): the splash page's flows,
// the navigation policy, second launches and session links, the link scheme
// through GIO, and what the logs and the process list show of a link.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "site_host.h"
#include "support/trickling_peer.h"
#include "tests/support/need.h"

namespace tw::shell::testing {
namespace {

namespace fs = std::filesystem;
using Mode = SiteHost::Mode;

const char* const kToken = "tok3nS3cr3t";
const std::string kLink = std::string("tarnwhistle://session?host=10.0.0.2&port=47990&token=") + kToken;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Colours {
    int acid = 0, warn = 0, site = 0, total = 0;
};

bool near(unsigned p, unsigned rgb) {
    auto d = [](unsigned a, unsigned b, int s) { return std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)); };
    return d(p, rgb, 16) + d(p, rgb, 8) + d(p, rgb, 0) < 40;
}

// What the window shows, by the colours the player sees.
class Screen {
public:
    Screen(const XDisplay& display, ShellProcess& shell) : display_(display), shell_(shell) {}

    std::string window() const {
        auto ids = shell_.windows();
        return ids.empty() ? std::string() : ids.front();
    }
    bool box(WindowBox& b) const {
        auto id = window();
        return !id.empty() && window_box(display_.name(), id, b);
    }
    Colours colours() const {
        Colours c;
        WindowBox b;
        std::vector<unsigned> px;
        if (!box(b) || !screen_region(display_.name(), b, px)) return c;
        for (unsigned p : px) {
            c.acid += near(p, 0xdfff00);
            c.warn += near(p, 0xff6b3d);
            c.site += near(p, 0x2040c0);
        }
        c.total = static_cast<int>(px.size());
        return c;
    }
    std::string describe() const {
        auto c = colours();
        return "acid " + std::to_string(c.acid) + ", warn " + std::to_string(c.warn) + ", site " +
               std::to_string(c.site) + " of " + std::to_string(c.total) + " pixels";
    }
    // The splash page while it connects: the acid logo and wordmark, no failure heading.
    bool connecting() const {
        auto c = colours();
        return c.total > 0 && c.acid > 2000 && c.warn < 50 && c.site == 0;
    }
    // The "No connection" screen: the failure heading in its warning colour.
    bool failed() const {
        auto c = colours();
        return c.total > 0 && c.acid > 2000 && c.warn > 1000;
    }
    // The site's page fills the window.
    bool on_site() const {
        auto c = colours();
        return c.total > 0 && c.site > c.total / 2;
    }
    bool click(int x, int y) const {
        auto id = window();
        return !id.empty() && run_capture({"xdotool", "mousemove", "--window", id, std::to_string(x),
                                           std::to_string(y), "click", "1"},
                                          {{"DISPLAY", display_.name()}});
    }
    // Clicks the retry button, found on screen: the acid block below the
    // failure heading.
    bool click_retry() const {
        WindowBox b;
        std::vector<unsigned> px;
        if (!box(b) || !screen_region(display_.name(), b, px)) return false;
        int heading_bottom = -1;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x)
                if (near(px[std::size_t(y) * b.width + x], 0xff6b3d)) heading_bottom = y;
        if (heading_bottom < 0) return false;
        long sx = 0, sy = 0, n = 0;
        for (int y = heading_bottom + 1; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x)
                if (near(px[std::size_t(y) * b.width + x], 0xdfff00)) sx += x, sy += y, ++n;
        return n > 500 && click(int(sx / n), int(sy / n));
    }
    std::string pid() const {
        auto id = window();
        auto out = id.empty() ? std::nullopt : run_capture({"xdotool", "getwindowpid", id}, {{"DISPLAY", display_.name()}});
        if (!out) return "";
        while (!out->empty() && out->back() == '\n') out->pop_back();
        return *out;
    }
    bool active() const {
        auto id = window();
        auto a = run_capture({"xdotool", "getactivewindow"}, {{"DISPLAY", display_.name()}});
        return !id.empty() && a && a->find(id) == 0;
    }

private:
    const XDisplay& display_;
    ShellProcess& shell_;
};

class ShellLinksE2e : public ::testing::Test {
protected:
    void SetUp() override {
        TW_NEED(in_private_network(), "user and network namespaces, for the fixed site addresses");
        TW_NEED_PROGRAM("Xvfb", "the X server the window tests run on");
        TW_NEED_PROGRAM("openbox", "the window manager of the window tests");
        TW_NEED_PROGRAM("xdotool", "finds and drives the shell's window");
        ASSERT_TRUE(cert_.ok());
        ASSERT_TRUE(display_.ok());
    }

    ShellOptions options(const std::string& language = "en_US", std::vector<std::string> args = {}) const {
        ShellOptions o;
        o.allow_all_navigation = false;
        o.args = std::move(args);
        o.env = {{"LANGUAGE", language}, {"LANG", language + ".UTF-8"}, {"PATH", browser_.path_env()}};
        return o;
    }

    // A second launch of the program with the first one's environment: its exit
    // code, or nothing when it did not end (it became a second shell).
    std::optional<int> second_launch(ShellProcess& first, const std::vector<std::string>& args) {
        ShellOptions o = options("en_US", args);
        o.env.insert({
            {"HOME", first.home()},
            {"XDG_DATA_HOME", first.home() + "/data"},
            {"XDG_CONFIG_HOME", first.home() + "/config"},
            {"XDG_CACHE_HOME", first.home() + "/cache"},
            {"XDG_RUNTIME_DIR", first.home() + "/run"},
        });
        ShellProcess second(display_, cert_, o);
        return second.wait_exit();
    }

    std::string shell_log(ShellProcess& shell) const { return read_text(shell.log_dir() + "/shell.log"); }

    TempFolder tmp_;
    TestCertificate cert_{tmp_.path()};
    XDisplay display_;
    BrowserStub browser_;
};

TEST_F(ShellLinksE2e, SplashLeavesForTheFirstHostThatAnswers) {
    struct Case {
        const char* name;
        Mode site, mirror;
        const char* language;
        std::vector<std::string> args;
        bool to_mirror;
        std::string path;
    } cases[] = {
        {"site answers", Mode::Serve, Mode::Serve, "en_US", {}, false, "/app"},
        {"site answers with an error status", Mode::Error500, Mode::Serve, "en_US", {}, false, "/app"},
        {"site refuses, mirror answers", Mode::Down, Mode::Serve, "en_US", {}, true, "/app"},
        {"site silent, mirror answers", Mode::BlackHole, Mode::Serve, "en_US", {}, true, "/app"},
        {"Russian: language prefix", Mode::Serve, Mode::Serve, "ru_RU", {}, false, "/ru/app"},
        {"Russian session link: prefixed session path", Mode::Serve, Mode::Serve, "ru_RU", {kLink}, false,
         "/ru/app/session?autoplay=1"},
        {"English session link", Mode::Down, Mode::Serve, "en_GB", {kLink}, true, "/app/session?autoplay=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SiteHost site(cert_, "127.0.0.1", 8443, c.site);
        SiteHost mirror(cert_, "127.0.0.2", 8443, c.mirror);
        ASSERT_TRUE(site.ok() && mirror.ok());
        ShellProcess shell(display_, cert_, options(c.language, c.args));
        ASSERT_TRUE(shell.started());
        Screen screen(display_, shell);
        if (c.site == Mode::BlackHole) {
            // The site's probe hangs until its time-out: the connecting screen shows meanwhile.
            EXPECT_TRUE(wait_until([&] { return screen.connecting() || mirror.count("GET " + c.path) > 0; }));
            EXPECT_EQ(mirror.count("GET " + c.path), 0) << "left the splash page before the site's probe ended";
        }
        SiteHost& expected = c.to_mirror ? mirror : site;
        SiteHost& other = c.to_mirror ? site : mirror;
        ASSERT_TRUE(expected.wait_request("GET " + c.path))
            << "site: " << site.requests().size() << " requests, mirror: " << mirror.requests().size()
            << " requests; screen: " << screen.describe();
        EXPECT_TRUE(expected.count("GET /speedtest/ping.bin") > 0);
        EXPECT_EQ(other.count("GET " + c.path), 0);
        EXPECT_TRUE(wait_until([&] { return screen.on_site(); }))
            << "the site's page is not on screen: " << screen.describe();
        EXPECT_EQ(browser_.opened(), "");
    }
}

TEST_F(ShellLinksE2e, NoConnectionScreenRetryAndTitleBarButtons) {
    auto site = std::make_unique<SiteHost>(cert_, "127.0.0.1", 8443, Mode::Down);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Down);
    ShellProcess shell(display_, cert_, options());
    Screen screen(display_, shell);
    ASSERT_TRUE(wait_until([&] { return screen.failed(); })) << "no failure screen";

    // Retry while the site is silent: the connecting screen comes back, then
    // the failure again once both probes have failed.
    site.reset();  // frees the address for the next host
    site = std::make_unique<SiteHost>(cert_, "127.0.0.1", 8443, Mode::BlackHole);
    ASSERT_TRUE(screen.click_retry());
    EXPECT_TRUE(wait_until([&] { return screen.connecting(); })) << "retry did not show the connecting screen";
    EXPECT_TRUE(wait_until([&] { return screen.failed(); }));

    // The minimize button hides the window; a second launch without a link
    // brings it back and focused, and exits 0.
    WindowBox box;
    ASSERT_TRUE(screen.box(box));
    ASSERT_TRUE(screen.click(box.width - 46 - 23, 20));
    EXPECT_TRUE(wait_until([&] { return shell.windows().empty(); })) << "minimize did not hide the window";
    EXPECT_EQ(second_launch(shell, {}), 0);
    EXPECT_TRUE(wait_until([&] { return !shell.windows().empty() && screen.active(); }));
    EXPECT_TRUE(shell.running());

    // Retry once the site answers: the window leaves for the site.
    site.reset();  // frees the address for the next host
    site = std::make_unique<SiteHost>(cert_, "127.0.0.1", 8443, Mode::Serve);
    ASSERT_TRUE(wait_until([&] { return screen.failed(); }));
    ASSERT_TRUE(screen.click_retry());
    EXPECT_TRUE(site->wait_request("GET /app"));
    EXPECT_TRUE(wait_until([&] { return screen.on_site(); }));
}

TEST_F(ShellLinksE2e, CloseButtonEndsTheShell) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Down);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Down);
    ShellProcess shell(display_, cert_, options("ru_RU"));
    Screen screen(display_, shell);
    ASSERT_TRUE(wait_until([&] { return screen.failed(); }));
    WindowBox box;
    ASSERT_TRUE(screen.box(box));
    ASSERT_TRUE(screen.click(box.width - 23, 20));
    EXPECT_EQ(shell.wait_exit(), 0);
}

TEST_F(ShellLinksE2e, TitleBarDragsTheWindowAndADoubleClickMaximizesAndRestoresIt) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Down);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Down);
    ShellProcess shell(display_, cert_, options());
    Screen screen(display_, shell);
    ASSERT_TRUE(wait_until([&] { return screen.failed(); }));
    WindowBox before;
    ASSERT_TRUE(screen.box(before));
    const std::string id = screen.window();
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_capture(args, {{"DISPLAY", display_.name()}}).has_value();
    };
    // A double click on the empty stretch maximizes the window to the whole
    // screen; one on another point of it (so the clicks count anew) restores it.
    struct Toggle {
        const char* x;
        int width, height;
    } toggles[] = {{"600", 1600, 1000}, {"700", before.width, before.height}};
    for (const auto& t : toggles) {
        ASSERT_TRUE(xdo({"mousemove", "--window", id, t.x, "20", "click", "--repeat", "2", "--delay", "80", "1"}));
        WindowBox now;
        EXPECT_TRUE(wait_until([&] { return screen.box(now) && now.width == t.width && now.height == t.height; }))
            << "after a double click at x=" << t.x << ": " << now.width << "x" << now.height;
    }
    // A press on the stretch, then on the wordmark, drags the window.
    for (const char* x : {"600", "60"}) {
        WindowBox start;
        ASSERT_TRUE(screen.box(start));
        ASSERT_TRUE(xdo({"mousemove", "--window", id, x, "20", "mousedown", "1"}));
        WindowBox moved;
        const bool dragged = wait_until([&] {
            xdo({"mousemove_relative", "--", "7", "5"});
            return screen.box(moved) && moved.x > start.x + 30 && moved.y > start.y + 20;
        });
        xdo({"mouseup", "1"});
        EXPECT_TRUE(dragged) << "a press at x=" << x << " did not move the window";
    }
    WindowBox after;
    ASSERT_TRUE(screen.box(after));
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
}

// Pages of the site that walk through navigations, each step waiting for the
// test's flag, and report where the window is.
const char* const kNavigationPage = R"HTML(<!doctype html>
<body style="background:#2040c0; margin:0; height:100vh">
<iframe id="frame" src="https://127.0.0.2:8443/frame"></iframe>
<a id="ext" href="https://example.invalid/ext?q=1">out</a>
<script>
function report(name) { return fetch('/report/' + name, { method: 'POST', body: location.href }); }
function flag(name) {
  return fetch('/flag/' + name).then(function (r) {
    if (r.status === 200) return;
    return new Promise(function (ok) { setTimeout(ok, 100); }).then(function () { return flag(name); });
  });
}
// New windows need the player's click, as on the real site: the test clicks.
function onClick(fn) { document.body.onclick = function () { document.body.onclick = null; fn(); }; }
report('loaded')
  .then(function () { location.href = 'file:///etc/passwd'; return flag('file'); })
  .then(function () { document.getElementById('ext').click(); return flag('ext'); })
  .then(function () { onClick(function () { window.open('https://example.invalid/popup'); }); return report('after-ext'); })
  .then(function () { return flag('popup'); })
  .then(function () { onClick(function () { window.open('/app2?from=popup'); }); return report('after-popup'); });
</script>
</body>)HTML";

const char* const kSecondPage = R"HTML(<!doctype html>
<body style="background:#2040c0">
<script>
fetch('/report/app2', { method: 'POST', body: location.href }).then(function () {
  location.href = '/downloads/setup.bin';
});
</script>
</body>)HTML";

TEST_F(ShellLinksE2e, NavigationPolicyInTheWindow) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Serve);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Serve);
    site.page("/app", kNavigationPage);
    site.page("/app2", kSecondPage);
    ShellProcess shell(display_, cert_, options());
    Screen screen(display_, shell);

    ASSERT_TRUE(site.wait_request("POST /report/loaded https://127.0.0.1:8443/app"));
    // A sub-frame from another origin loads in the page; it is not a navigation
    // of the window.
    EXPECT_TRUE(mirror.wait_request("GET /frame"));
    // A file URL is refused and nothing is started.
    site.raise("file");
    // A link to another site goes to the browser; the page stays.
    ASSERT_TRUE(browser_.wait_opened("https://example.invalid/ext?q=1"));
    site.raise("ext");
    ASSERT_TRUE(site.wait_request("POST /report/after-ext https://127.0.0.1:8443/app"));
    // A new-window request for another site goes to the browser, never to a
    // second window.
    WindowBox box;
    ASSERT_TRUE(screen.box(box));
    ASSERT_TRUE(screen.click(box.width / 2, box.height - 40));
    ASSERT_TRUE(browser_.wait_opened("https://example.invalid/popup"));
    EXPECT_EQ(shell.windows().size(), 1u);
    site.raise("popup");
    ASSERT_TRUE(site.wait_request("POST /report/after-popup https://127.0.0.1:8443/app"));
    // A new-window request for a site page opens in the window itself.
    ASSERT_TRUE(screen.click(box.width / 2, box.height - 40));
    EXPECT_TRUE(site.wait_request("POST /report/app2 https://127.0.0.1:8443/app2?from=popup"));
    EXPECT_EQ(shell.windows().size(), 1u);
    // A download path goes to the browser.
    ASSERT_TRUE(browser_.wait_opened("https://127.0.0.1:8443/downloads/setup.bin"));
    EXPECT_EQ(site.count("GET /downloads/setup.bin"), 0);
    EXPECT_EQ(browser_.opened(),
              "https://example.invalid/ext?q=1\nhttps://example.invalid/popup\n"
              "https://127.0.0.1:8443/downloads/setup.bin\n");

    const std::string log = shell_log(shell);
    EXPECT_NE(log.find("] open /app\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] open /app2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("from=popup"), std::string::npos) << log;
    EXPECT_EQ(log.find("example.invalid"), std::string::npos) << log;
}

TEST_F(ShellLinksE2e, SecondLaunchesAndSessionLinks) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Serve);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Serve);
    ShellProcess shell(display_, cert_, options());
    Screen screen(display_, shell);
    ASSERT_TRUE(site.wait_request("GET /app"));
    ASSERT_TRUE(wait_until([&] { return screen.on_site(); }));

    const std::string session = "GET /app/session?autoplay=1";
    // A link with one more argument, and a link whose host only looks like
    // "session", only bring the window forward.
    EXPECT_EQ(second_launch(shell, {kLink, "--extra"}), 0);
    EXPECT_EQ(second_launch(shell, {std::string("tarnwhistle://SESSION?token=") + kToken}), 0);
    EXPECT_TRUE(wait_until([&] { return shell_log(shell).find("link tarnwhistle://SESSION\n") != std::string::npos; }));
    // A session link sends the window to the site's session screen and brings
    // it forward from the minimized state.
    ASSERT_TRUE(run_capture({"xdotool", "windowminimize", "--sync", screen.window()}, {{"DISPLAY", display_.name()}}));
    ASSERT_TRUE(wait_until([&] { return shell.windows().empty(); }));
    // It does so while another peer holds the shell's socket, sending its
    // hand-over a byte a second and never finishing it.
    TricklingPeer slow(shell.home() + "/run/com.tarnwhistle.desktop/instance.sock", std::chrono::seconds(1));
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.wait_sent(1, std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(second_launch(shell, {kLink}), 0);
    ASSERT_TRUE(site.wait_request(session));
    EXPECT_EQ(site.count(session), 1) << "a launch that is not a single session link navigated";
    EXPECT_TRUE(wait_until([&] { return !shell.windows().empty() && screen.active(); }));
    EXPECT_TRUE(shell.running());

    const std::string log = shell_log(shell);
    EXPECT_NE(log.find("] link tarnwhistle://session\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] open /app/session\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find("autoplay"), std::string::npos) << log;
    EXPECT_EQ(shell.stderr_text().find(kToken), std::string::npos);
}

TEST_F(ShellLinksE2e, StartedWithALinkTheProcessListHoldsNoToken) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Serve);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Serve);
    // Forms of a session link that the shell's link reader takes as one (it
    // drops blanks before a link and tabs and line feeds inside it): the start
    // is a session start only through them.
    const std::vector<std::pair<std::string, std::string>> links = {
        {" tarnwhistle://session?token=", "leadingSpac3T0k"},
        {"\ttarnwhistle://session?token=", "leadingTab3T0k"},
        {"tarn\twhistle://session?token=", "innerTab3T0k"},
        {"tarnwhistle\n://session?token=", "innerLineF33dT0k"},
    };
    std::vector<std::string> args;
    for (const auto& [link, token] : links) args.push_back(link + token);
    ShellProcess shell(display_, cert_, options("en_US", args));
    ASSERT_TRUE(site.wait_request("GET /app/session?autoplay=1"));
    Screen screen(display_, shell);
    ASSERT_TRUE(wait_until([&] { return !screen.pid().empty(); }));
    const std::string cmdline = read_text("/proc/" + screen.pid() + "/cmdline");
    EXPECT_NE(cmdline.find(std::string(TW_SHELL_TEST_PROGRAM) + '\0' + " tarnwhistle://session\0"), std::string::npos)
        << cmdline;
    const std::string log = shell_log(shell);
    EXPECT_NE(log.find("] start 0.4.448 -> https://127.0.0.1:8443/app/session?autoplay=1\n"), std::string::npos)
        << log;
    for (const auto& [link, token] : links) {
        EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
        EXPECT_EQ(log.find(token), std::string::npos) << log;
    }
}

TEST_F(ShellLinksE2e, GioOpensASessionLinkInARunningOrANewShell) {
    SiteHost site(cert_, "127.0.0.1", 8443, Mode::Serve);
    SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Serve);
    ShellProcess shell(display_, cert_, options());
    ASSERT_TRUE(site.wait_request("GET /app"));

    // The per-user desktop file and the default handler are written at start.
    const std::string desktop = shell.home() + "/data/applications/tarnwhistle-url-handler.desktop";
    ASSERT_TRUE(wait_until([&] { return fs::exists(desktop); }));
    const std::string entry = read_text(desktop);
    EXPECT_NE(entry.find(std::string("Exec=") + TW_SHELL_TEST_PROGRAM + " %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tarnwhistle;\n"), std::string::npos) << entry;
    EXPECT_NE(read_text(shell.home() + "/config/mimeapps.list")
                  .find("x-scheme-handler/tarnwhistle=tarnwhistle-url-handler.desktop"),
              std::string::npos);

    std::map<std::string, std::string> env = {
        {"HOME", shell.home()},
        {"XDG_DATA_HOME", shell.home() + "/data"},
        {"XDG_CONFIG_HOME", shell.home() + "/config"},
        {"XDG_RUNTIME_DIR", shell.home() + "/run"},
        {"DISPLAY", display_.name()},
    };
    auto handler = run_capture({"gio", "mime", "x-scheme-handler/tarnwhistle"}, env);
    ASSERT_TRUE(handler);
    EXPECT_NE(handler->find("tarnwhistle-url-handler.desktop"), std::string::npos) << *handler;
    ASSERT_TRUE(run_capture({"gio", "open", kLink}, env));
    EXPECT_TRUE(site.wait_request("GET /app/session?autoplay=1"));
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(shell_log(shell).find(kToken), std::string::npos);

    // With no shell running, opening a link starts one with the link: its
    // start path is the session screen, and its arguments hold no token.
    Screen first(display_, shell);
    const std::string first_pid = first.pid();
    ASSERT_FALSE(first_pid.empty());
    ::kill(std::stoi(first_pid), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !shell.running(); }));
    // The shell GIO starts is adopted once GIO has ended, so its own end can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    env.insert({{"TW_TEST_CERT", cert_.cert_path()}, {"PATH", browser_.path_env()}, {"LANGUAGE", "en_US"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
    const int sessions_before = site.count("GET /app/session?autoplay=1");
    ASSERT_TRUE(run_capture({"gio", "open", kLink}, env));
    EXPECT_TRUE(wait_until([&] { return site.count("GET /app/session?autoplay=1") > sessions_before; }))
        << shell_log(shell);
    EXPECT_EQ(mirror.count("GET /app/session?autoplay=1"), 0);
    std::string started;
    EXPECT_TRUE(wait_until([&] {
        auto out = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Tarnwhistle$", "getwindowpid"},
                               {{"DISPLAY", display_.name()}});
        if (out) started = out->substr(0, out->find('\n'));
        return !started.empty();
    }));
    if (started.empty()) return;
    const std::string cmdline = read_text("/proc/" + started + "/cmdline");
    EXPECT_NE(cmdline.find(std::string(TW_SHELL_TEST_PROGRAM) + '\0' + "tarnwhistle://session"), std::string::npos)
        << cmdline;
    EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
    EXPECT_NE(shell_log(shell).find("] start 0.4.448 -> https://127.0.0.1:8443/app/session?autoplay=1\n"),
              std::string::npos);
    // The shell that GIO started is ours to end, and must end well (exit code
    // 0, after a sanitizer build's exit-time checks).
    const pid_t gio_shell = std::stoi(started);
    ASSERT_EQ(::kill(gio_shell, SIGTERM), 0);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return ::waitpid(gio_shell, &status, WNOHANG) == gio_shell; }))
        << "the shell GIO started did not end within 60 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the shell GIO started ended with wait status " << status << "; shell.log:\n" << shell_log(shell);
}

// Without a desktop environment (openbox only), xdg-open runs the handler's
// Exec line itself: a session link reaches the running shell, whether the
// program's folder needs quotes or not.
TEST_F(ShellLinksE2e, XdgOpenWithoutADesktopEnvironmentHandsTheLinkToTheShell) {
    // The shell's test build where it was built, and a copy in a folder whose name has a blank.
    const fs::path spaced = fs::path(tmp_.path()) / "Tarnwhistle Games";
    fs::create_directories(spaced);
    const fs::path built = TW_SHELL_TEST_PROGRAM;
    const fs::path copy = spaced / built.filename();
    fs::copy_file(built, copy);
    fs::create_directory_symlink(built.parent_path() / "tarnwhistle-webext", spaced / "tarnwhistle-webext");

    for (const fs::path& program : {built, copy}) {
        SCOPED_TRACE(program.string());
        SiteHost site(cert_, "127.0.0.1", 8443, Mode::Serve);
        SiteHost mirror(cert_, "127.0.0.2", 8443, Mode::Serve);
        ShellProcess shell(display_, cert_, options(), program == built ? "" : program.string());
        ASSERT_TRUE(site.wait_request("GET /app"));
        const std::string desktop = shell.home() + "/data/applications/tarnwhistle-url-handler.desktop";
        ASSERT_TRUE(wait_until([&] { return fs::exists(desktop); }));
        const std::string entry = read_text(desktop);
        const fs::path in_exec = program == built ? built : fs::path(shell.home()) / "data/tarnwhistle/tarnwhistle-desktop";
        EXPECT_NE(entry.find("\nExec=" + in_exec.string() + " %u\n"), std::string::npos) << entry;

        // The player's session without a desktop: no desktop variables, no session bus.
        const std::vector<std::string> command = {
            "env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID",
            "-u", "KDE_FULL_SESSION", "-u", "MATE_DESKTOP_SESSION_ID", "-u", "BROWSER",
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "xdg-open", kLink};
        const std::map<std::string, std::string> env = {
            {"HOME", shell.home()},
            {"XDG_DATA_HOME", shell.home() + "/data"},
            {"XDG_CONFIG_HOME", shell.home() + "/config"},
            {"XDG_CACHE_HOME", shell.home() + "/cache"},
            {"XDG_RUNTIME_DIR", shell.home() + "/run"},
            {"DISPLAY", display_.name()},
            {"PATH", "/usr/bin:/bin"},
        };
        EXPECT_TRUE(run_capture(command, env)) << "xdg-open failed";
        EXPECT_TRUE(site.wait_request("GET /app/session?autoplay=1")) << shell_log(shell);
        EXPECT_TRUE(shell.running());
        EXPECT_EQ(shell_log(shell).find(kToken), std::string::npos);
    }
}

}  // namespace
}  // namespace tw::shell::testing
