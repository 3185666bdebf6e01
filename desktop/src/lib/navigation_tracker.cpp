#include "lib/navigation_tracker.h"

#include <algorithm>

namespace tw::shell {
namespace {

template <class List, class Entry>
void push_bounded(List& list, Entry entry) {
    list.push_back(std::move(entry));
    if (list.size() > NavigationTracker::kMaxPending) list.pop_front();
}

}  // namespace

void NavigationTracker::own_load(const std::string& url) { push_bounded(own_, url); }

void NavigationTracker::announced(const std::string& url, Announcement kind) {
    push_bounded(announced_, std::make_pair(url, kind));
}

// Whether a navigation that is not a redirect opens the browser should it lead
// outside: the window's own does; a frame's link to the window for the
// player's click only; one nobody announced (a frame's own, a frame's script
// sending the window away) for the player's click only.
bool NavigationTracker::to_browser(const std::string& url, bool redirect, bool click,
                                   std::optional<Announcement>& announced) {
    if (redirect) return false;  // known once the bridge says whose it is
    if (auto own = std::find(own_.begin(), own_.end(), url); own != own_.end()) {
        own_.erase(own);
        announced = Announcement::window;
    } else {
        for (auto it = announced_.rbegin(); it != announced_.rend(); ++it) {
            if (it->first != url) continue;
            announced = it->second;
            announced_.erase(std::next(it).base());
            break;
        }
    }
    if (!announced) return !announcing_ || click;
    return *announced == Announcement::window || click;
}

NavigationTracker::Answer NavigationTracker::leaving(const std::string& url, bool redirect, bool click) {
    std::optional<Announcement> announced;
    const bool browser = to_browser(url, redirect, click, announced);
    // The window's own: refused before anything of the page stops.
    if (announced) return Answer{verdict(browser), 0};
    Watched w{next_id_++, url, redirect, browser, false};
    for (Watched& other : watched_) {
        if (other.url != url) continue;
        // The bridge cannot tell which of the two a request of the address is.
        other.ambiguous = true;
        w.ambiguous = true;
    }
    push_bounded(watched_, w);
    return Answer{Leaving::none, w.id};
}

void NavigationTracker::going_ahead(const std::string& url, bool redirect, bool click) {
    std::optional<Announcement> announced;
    const bool browser = to_browser(url, redirect, click, announced);
    // A redirect goes on as part of the navigation it continues.
    if (!redirect) push_bounded(decided_, Decided{url, browser});
}

void NavigationTracker::main_started(const std::string& url) {
    int candidates = 0;
    bool browser = false;
    for (const Decided& d : decided_) {
        if (d.url != url) continue;
        ++candidates;
        browser = d.to_browser;
    }
    for (const Watched& w : watched_) {
        if (w.url != url || w.redirect) continue;
        ++candidates;
        browser = w.to_browser && !w.ambiguous;
    }
    // Two navigations to one address: the window cannot tell which is its own.
    if (candidates != 1) browser = false;
    decided_.erase(std::remove_if(decided_.begin(), decided_.end(), [&](const Decided& d) { return d.url == url; }),
                   decided_.end());
    main_ = Main{url, browser, false};
}

void NavigationTracker::main_redirected(const std::string& url) {
    if (main_) main_->url = url;
}

void NavigationTracker::main_committed() {
    main_.reset();
    decided_.clear();
    watched_.clear();
    announced_.clear();
}

void NavigationTracker::main_failed() { main_.reset(); }

Leaving NavigationTracker::main_frame_stopped(Id id, const std::string& redirected_from) {
    auto it = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.id == id; });
    if (it == watched_.end()) return Leaving::refuse;  // ended before: whose it is cannot be told
    const Watched w = *it;
    watched_.erase(it);
    if (w.ambiguous) return Leaving::refuse;
    if (!w.redirect) return verdict(w.to_browser);
    // A redirect continues the main frame's navigation only from where that
    // navigation is now; anything else is refused.
    if (!main_ || main_->settled || redirected_from.empty() || main_->url != redirected_from) return Leaving::refuse;
    main_->settled = true;
    return verdict(main_->to_browser);
}

void NavigationTracker::frame_loads(Id id) {
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.id == id; }),
                   watched_.end());
}

Leaving NavigationTracker::main_left(const std::string& url) {
    if (!main_ || main_->settled) return Leaving::none;
    main_->settled = true;
    if (main_->url != url) return Leaving::refuse;
    return verdict(main_->to_browser);
}

}  // namespace tw::shell
