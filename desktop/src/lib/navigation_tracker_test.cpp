#include "lib/navigation_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tw::shell {
namespace {

// One event of the web view or the bridge, in the order they reach the window.
struct NavEvent {
    enum Kind {
        own,             // the shell loads url
        announce,        // the bridge announces the window's navigation to url
        announce_frame,  // the bridge announces a frame's link to the window
        ahead,           // a navigation to url that stays in the window goes ahead
        ahead_redirect,  // a redirect to url that stays in the window goes ahead
        leave,           // a navigation to url outside is asked about
        leave_redirect,  // a redirect to url outside is asked about
        started,         // the main frame's navigation asks for url
        redirected,      // the main frame's navigation was redirected to url
        committed,       // a new page in the main frame
        failed,          // the main frame's navigation failed
        stopped,         // the bridge stopped the main frame's request of watch n (redirected from url)
        frame,           // the bridge let watch n go on in a frame
        left,            // the main frame got an answer from, or failed at, url outside
    } kind;
    std::string url;
    bool click = false;
    int watch = 0;                     // stopped, frame: the n-th watch of the case (from 1)
    Leaving expect = Leaving::none;    // leave, stopped, left: the answer
};

struct Ordering {
    const char* name;
    std::vector<NavEvent> events;
    std::size_t pending_after = 0;  // entries still kept at the end
};

constexpr const char* kOutside = "https://outside.test/where-nothing-answers";
const Leaving kToBrowser = Leaving::open_in_browser;
const Leaving kRefused = Leaving::refuse;
const Leaving kNothing = Leaving::none;

using E = NavEvent;

const std::vector<Ordering>& orderings() {
    static const std::vector<Ordering> all = {
        {"the player's click on a site link that redirects outside opens the browser",
         {{E::ahead, "/goes-out", true}, {E::started, "/goes-out"}, {E::leave_redirect, kOutside},
          {E::stopped, "/goes-out", false, 1, kToBrowser}, {E::failed, ""}}},
        {"the player's click on an outside link of the page's own is settled at once",
         {{E::announce, kOutside}, {E::leave, kOutside, true, 0, kToBrowser}}},
        {"the window's own script sends it outside: the browser, without a click",
         {{E::announce, kOutside}, {E::leave, kOutside, false, 0, kToBrowser}}},
        {"the window's own script goes to a site page that redirects outside: the browser",
         {{E::announce, "/goes-out"}, {E::ahead, "/goes-out"}, {E::started, "/goes-out"},
          {E::leave_redirect, kOutside}, {E::stopped, "/goes-out", false, 1, kToBrowser}}},
        {"the shell's own load that redirects outside, with a commit in between: the browser",
         {{E::own, "/app"}, {E::committed, ""}, {E::ahead, "/app"}, {E::started, "/app"}, {E::redirected, "/app/next"},
          {E::leave_redirect, kOutside}, {E::stopped, "/app/next", false, 1, kToBrowser}}},
        {"a frame's script sends the window outside: refused",
         {{E::leave, kOutside}, {E::stopped, "", false, 1, kRefused}, {E::started, kOutside}, {E::failed, ""}}},
        {"a frame's script sends the window to a site page that redirects outside: refused",
         {{E::ahead, "/goes-out"}, {E::started, "/goes-out"}, {E::leave_redirect, kOutside},
          {E::stopped, "/goes-out", false, 1, kRefused}}},
        {"a frame's link to the window: the browser for the player's click only",
         {{E::announce_frame, kOutside}, {E::leave, kOutside, false, 0, kRefused}, {E::announce_frame, kOutside},
          {E::leave, kOutside, true, 0, kToBrowser}}},
        // The first ordering: a frame's redirect outside during the
        // player's navigation, then, on the next page, a frame's script that
        // sends the window to that address.
        {"a frame's redirect during the player's navigation leaves nothing for the next page's frame",
         {{E::ahead, "/slow", true}, {E::started, "/slow"}, {E::ahead, "/goes-out"},
          {E::leave_redirect, kOutside}, {E::frame, "", false, 1}, {E::ahead, "/second", true}, {E::started, "/second"},
          {E::committed, ""}, {E::leave, kOutside}, {E::stopped, "", false, 2, kRefused}}},
        // The second ordering: the old page's frame sends the window there itself.
        {"a frame's redirect during the player's navigation lends nothing to the frame's own script",
         {{E::ahead, "/slow", true}, {E::started, "/slow"}, {E::ahead, "/goes-out"},
          {E::leave_redirect, kOutside}, {E::frame, "", false, 1}, {E::leave, kOutside},
          {E::stopped, "", false, 2, kRefused}},
         1},
        {"a frame's redirect whose request never came leaves its address to nobody",
         {{E::ahead, "/slow", true}, {E::started, "/slow"}, {E::ahead, "/goes-out"},
          {E::leave_redirect, kOutside}, {E::leave, kOutside}, {E::stopped, "", false, 2, kRefused},
          {E::stopped, "/slow", false, 1, kRefused}},
         1},
        {"a redirect that does not continue the main frame's navigation is refused",
         {{E::ahead, "/slow", true}, {E::started, "/slow"}, {E::ahead, "/goes-out"}, {E::leave_redirect, kOutside},
          {E::stopped, "/goes-out", false, 1, kRefused}},
         1},
        {"a frame's own loads outside go on in the frame and settle nothing",
         {{E::leave, kOutside}, {E::frame, "", false, 1}, {E::leave, kOutside}, {E::stopped, "", false, 2, kRefused},
          {E::failed, ""}, {E::leave, kOutside}, {E::frame, "", false, 3}}},
        {"a frame's own load with the player's click cannot lend it to the window's navigation",
         {{E::leave, kOutside, true}, {E::leave, kOutside}, {E::stopped, "", false, 2, kRefused},
          {E::frame, "", false, 1}}},
        {"a watch from before a commit is not the next page's",
         {{E::leave, kOutside, true}, {E::committed, ""}, {E::stopped, "", false, 1, kRefused}, {E::leave, kOutside},
          {E::stopped, "", false, 2, kRefused}}},
        {"a decision of the page before a commit is not the next page's",
         {{E::ahead, "/goes-out", true}, {E::committed, ""}, {E::started, "/goes-out"}, {E::leave_redirect, kOutside},
          {E::stopped, "/goes-out", false, 1, kRefused}}},
        {"a failed load ends its navigation: a later redirect takes nothing from it",
         {{E::ahead, "/goes-out", true}, {E::started, "/goes-out"}, {E::failed, ""}, {E::leave_redirect, kOutside},
          {E::stopped, "/goes-out", false, 1, kRefused}}},
        {"the player's navigation that fails outside unstopped is settled once",
         {{E::ahead, "/goes-out", true}, {E::started, "/goes-out"}, {E::ahead_redirect, "/next"},
          {E::redirected, "/next"}, {E::leave_redirect, kOutside}, {E::redirected, kOutside},
          {E::left, kOutside, false, 0, kToBrowser}, {E::left, kOutside, false, 0, kNothing}, {E::failed, ""},
          {E::left, kOutside, false, 0, kNothing}},
         1},
        {"a frame's script whose navigation fails outside unstopped is refused once",
         {{E::leave, kOutside}, {E::started, kOutside}, {E::left, kOutside, false, 0, kRefused},
          {E::left, kOutside, false, 0, kNothing}},
         1},
        {"a frame's navigation to the address of the player's takes the player's permission from neither",
         {{E::ahead, "/goes-out", true}, {E::ahead, "/goes-out"}, {E::started, "/goes-out"},
          {E::leave_redirect, kOutside}, {E::stopped, "/goes-out", false, 1, kRefused}}},
        {"a report for a watch already settled is refused",
         {{E::leave, kOutside}, {E::frame, "", false, 1}, {E::stopped, "", false, 1, kRefused}}},
        {"the shell's own loads outlast a commit; the rest ends with the page",
         {{E::own, "/app"}, {E::announce, "/a"}, {E::ahead, "/b"}, {E::leave, kOutside}, {E::committed, ""}},
         1},
    };
    return all;
}

TEST(NavigationTracker, EventOrderings) {
    for (const Ordering& c : orderings()) {
        SCOPED_TRACE(c.name);
        NavigationTracker t(true);
        std::map<int, NavigationTracker::Id> watches;
        int step = 0;
        for (const NavEvent& e : c.events) {
            ++step;
            SCOPED_TRACE(step);
            switch (e.kind) {
            case E::own: t.own_load(e.url); break;
            case E::announce: t.announced(e.url, Announcement::window); break;
            case E::announce_frame: t.announced(e.url, Announcement::window_by_frame); break;
            case E::ahead: t.going_ahead(e.url, false, e.click); break;
            case E::ahead_redirect: t.going_ahead(e.url, true, e.click); break;
            case E::leave:
            case E::leave_redirect: {
                const auto a = t.leaving(e.url, e.kind == E::leave_redirect, e.click);
                EXPECT_EQ(a.now, e.expect);
                if (a.now == Leaving::none) {
                    EXPECT_NE(a.watch, 0u);
                    watches[static_cast<int>(watches.size()) + 1] = a.watch;
                }
                break;
            }
            case E::started: t.main_started(e.url); break;
            case E::redirected: t.main_redirected(e.url); break;
            case E::committed: t.main_committed(); break;
            case E::failed: t.main_failed(); break;
            case E::stopped:
                ASSERT_TRUE(watches.count(e.watch)) << "no watch " << e.watch;
                EXPECT_EQ(t.main_frame_stopped(watches[e.watch], e.url), e.expect);
                break;
            case E::frame:
                ASSERT_TRUE(watches.count(e.watch)) << "no watch " << e.watch;
                t.frame_loads(watches[e.watch]);
                break;
            case E::left: EXPECT_EQ(t.main_left(e.url), e.expect); break;
            }
        }
        EXPECT_EQ(t.pending(), c.pending_after);
    }
}

// Without the bridge's announcements the window's own cannot be told from a
// frame's: a navigation nobody announced opens the browser as for a click.
TEST(NavigationTracker, WithoutAnnouncementsEveryNavigationMayLeadToTheBrowser) {
    NavigationTracker t(false);
    const auto a = t.leaving(kOutside, false, false);
    ASSERT_EQ(a.now, Leaving::none);
    EXPECT_EQ(t.main_frame_stopped(a.watch, ""), Leaving::open_in_browser);
}

TEST(NavigationTracker, PendingEntriesAreBounded) {
    NavigationTracker t(true);
    for (std::size_t i = 0; i < 3 * NavigationTracker::kMaxPending; ++i) {
        const std::string url = "/p" + std::to_string(i);
        t.own_load(url);
        t.announced(url, Announcement::window);
        t.going_ahead(url + "-frame", false, false);
        t.leaving(kOutside + std::to_string(i), false, false);
    }
    EXPECT_EQ(t.pending(), 4 * NavigationTracker::kMaxPending);
}

}  // namespace
}  // namespace tw::shell
