#pragma once
// Which navigation of the window a question of the web view, a load event of
// the main frame or a report of the page bridge belongs to, and what may follow
// from it: whether a navigation to an address outside opens the browser (the
// window's own, the player's click, or a redirect of the main frame's
// navigation that may) or is refused and logged (a frame's script, a frame's
// redirect, anything the window cannot place).
//
// The web view asks about every frame's navigations alike and names only the
// address; the main frame's load events and the bridge's reports (the main
// frame's request, or a frame's, of a navigation it was told to watch) say
// more. Each decision is kept for the one navigation it was made for and ends
// with it: the bridge's report, the main frame's commit or failure, or the
// next page. Where one address stands for two navigations at once, neither
// opens the browser. Nothing here knows the web view; the window passes its
// events in and carries out the answers. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tw::shell {

// Who told the window beforehand that a navigation comes.
enum class Announcement {
    window,           // the window's own (the shell's load, its page's script or link)
    window_by_frame,  // the window's, by a frame's link or form
};

// What the window does with a navigation to an address outside.
enum class Leaving {
    open_in_browser,  // refused in the window and handed to the browser
    refuse,           // refused and logged, nothing opened
    none,             // nothing further (settled before, or not the window's)
};

class NavigationTracker {
public:
    using Id = std::uint64_t;
    // Longest list of pending entries of one kind; the oldest goes first.
    static constexpr std::size_t kMaxPending = 32;

    // `announcing`: whether the bridge announces the window's navigations.
    // Without it the window's own cannot be told from a frame's, and the
    // player's click is not needed for the browser.
    explicit NavigationTracker(bool announcing) : announcing_(announcing) {}

    // The shell loads `url` in the window itself (first page, navigate(), a
    // new window the player asked for).
    void own_load(const std::string& url);
    // The bridge announced the window's next navigation to `url`.
    void announced(const std::string& url, Announcement kind);

    // The web view asks about a navigation to an address outside. Either
    // settled at once (announced: the window's own) or to be watched: the
    // window tells the bridge `watch` with the address and lets it go on.
    struct Answer {
        Leaving now = Leaving::none;  // none: watch it
        Id watch = 0;
    };
    Answer leaving(const std::string& url, bool redirect, bool click);
    // The web view's navigation to a page that stays in the window goes ahead.
    void going_ahead(const std::string& url, bool redirect, bool click);

    // The main frame's navigation asks for its page at `url` (its main
    // resource's load started): it is the navigation decided for that address.
    void main_started(const std::string& url);
    // The main frame's navigation was redirected to `url` and goes on there.
    void main_redirected(const std::string& url);
    // A new page is in the main frame: every navigation of the page before
    // has ended with it (the shell's own loads go on).
    void main_committed();
    // The main frame's navigation ended without a page (failed or stopped).
    void main_failed();

    // The bridge stopped the main frame's request of watched navigation `id`;
    // `redirected_from` is the address it was redirected from ("" if none).
    Leaving main_frame_stopped(Id id, const std::string& redirected_from);
    // The bridge let watched navigation `id` go on in a frame of the page.
    void frame_loads(Id id);
    // The main frame's navigation got an answer from, or failed at, `url`
    // outside, which the bridge did not stop: settled once per navigation.
    Leaving main_left(const std::string& url);

    // For tests: entries still pending.
    std::size_t pending() const { return decided_.size() + watched_.size() + own_.size() + announced_.size(); }

private:
    struct Decided {
        std::string url;
        bool to_browser = false;
    };
    struct Watched {
        Id id = 0;
        std::string url;
        bool redirect = false;
        bool to_browser = false;  // a navigation's own (not a redirect's)
        bool ambiguous = false;   // another navigation to the address is watched too
    };
    struct Main {
        std::string url;  // where it is now
        bool to_browser = false;
        bool settled = false;
    };

    bool to_browser(const std::string& url, bool redirect, bool click, std::optional<Announcement>& announced);
    static Leaving verdict(bool to_browser) { return to_browser ? Leaving::open_in_browser : Leaving::refuse; }

    bool announcing_;
    Id next_id_ = 1;
    std::deque<std::string> own_;
    std::deque<std::pair<std::string, Announcement>> announced_;
    std::deque<Decided> decided_;  // went ahead, not yet placed in a frame
    std::deque<Watched> watched_;  // waiting for the bridge's report
    std::optional<Main> main_;     // the main frame's navigation in progress
};

}  // namespace tw::shell
