/*
 * Runs the shell's windows on GTK and WebKitGTK, serves the embedded pages on a local origin and
 * answers the calls that pages send through the bridge. AppBuilder::run prepares the web context,
 * lets plugins and the setup hook work, then stays in the main loop until the last window closes
 * or an exit is asked for. Widgets belong to the main thread, so window calls are posted there. A
 * page call passes permission, size, depth and JSON checks before a handler sees it. Navigations
 * to outside addresses are settled by a tracker together with the bridge's reports.
 */
#include "platform/web_app.h"

#include <brotli/decode.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/navigation_tracker.h"
#include "platform/url.h"

namespace tw::shell {
namespace {

// Scheme and host together make up the local origin: local_url builds addresses from both, and
// is_local_url needs both to match before a page may use local grants.
constexpr const char* kLocalScheme = "twapp";
constexpr const char* kLocalHost = "localhost";
// The bridge sends a main-frame navigation it stopped here (no loader serves it).
constexpr const char* kStoppedNavigation = "tw-stopped:navigation";
// Limits of one page call's argument text: larger or deeper input is refused
// before it is parsed, so no page can exhaust memory or the parser's stack.
constexpr std::size_t kMaxArgumentBytes = 4 * 1024 * 1024;
// 64 nested levels still pass and 65 are refused, as handle_call rejects what lies above this
// number.
constexpr int kMaxArgumentDepth = 64;

// Queues fn for the main loop and returns at once; even on the main thread it runs later, not
// inside this call. The boxed copy lives until GLib drops the source, whose destroy callback frees
// it after the single run.
void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    // The default priority, not the lower idle one, lets posted work take turns with input events
    // instead of waiting until the loop has nothing else to do.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
    const char* v = std::getenv(variable);
    // The XDG base directory rules ask programs to ignore a relative path here, so such a value
    // counts as unset.
    if (v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    // The fallback must be relative: with an absolute right-hand side the path operator would drop
    // the home folder.
    if (home && home[0] == '/') return std::filesystem::path(home) / home_relative;
    return std::nullopt;
}

// Only a lone "*" is a wildcard. A star inside a longer pattern is compared as plain text, so
// "main*" matches just a window labelled "main*".
bool glob_match(const std::string& pattern, const std::string& text) {
    if (pattern == "*") return true;
    return pattern == text;
}

// Depth of nested arrays and objects in JSON text, strings skipped; stops early
// once past the limit.
int json_depth(const std::string& text, int limit) {
    // For {"a":[1]} the depth rises to 1 at the brace and 2 at the bracket, so the result is 2.
    // The scan is a flat loop with a fixed amount of state, so deep input costs it no stack.
    int depth = 0, max = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is plain, whatever it is: in "a\"[" the escaped
            // quote does not end the string, so the bracket after it is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max) max = depth;
            // Past the limit the result is limit + 1 and not the true depth, so a caller can
            // compare it with the limit but not report it.
            if (max > limit) return max;
        } else if (c == ']' || c == '}') --depth;
    }
    return max;
}

std::string random_nonce() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // 16 bytes become 24 characters of base64. GLib allocates the text, so it is copied into a
    // string and freed here.
    gchar* b64 = g_base64_encode(bytes, sizeof bytes);
    std::string out = b64;
    g_free(b64);
    return out;
}

// The buffer has exactly the unpacked size recorded with the asset. Longer data does not fit and
// makes the decoder fail, shorter data is caught by the size comparison, and both count as damage.
std::optional<std::string> brotli_decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &out_size,
                                reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.size)
        return std::nullopt;
    return out;
}

// The policy for one load of a local HTML page: the base text, the page's
// inline-script digests under script-src, and the load's style nonce.
std::string page_policy(const AppContext& ctx, const EmbeddedAsset& asset, const std::string& nonce) {
    // Goes through the base text directive by directive. From "default-src 'self'; style-src
    // 'self'" and nonce N comes "default-src 'self'; style-src 'self' 'nonce-N'; script-src
    // 'self'", followed by the page's digests.
    std::string out;
    bool has_style = false;
    std::size_t start = 0;
    const std::string& csp = ctx.csp;
    while (start < csp.size()) {
        std::size_t end = csp.find(';', start);
        if (end == std::string::npos) end = csp.size();
        std::string directive = csp.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') directive.erase(0, 1);
        while (!directive.empty() && directive.back() == ' ') directive.pop_back();
        if (!directive.empty()) {
            // "style-src" is 9 characters long, and the look at the character behind it keeps
            // style-src-elem and style-src-attr from being taken for it.
            if (directive.rfind("style-src", 0) == 0 && (directive.size() == 9 || directive[9] == ' ')) {
                directive += " 'nonce-" + nonce + "'";
                has_style = true;
            }
            if (!out.empty()) out += "; ";
            out += directive;
        }
        start = end + 1;
    }
    // A base without style-src gets one that holds just the nonce, and from then on styles no
    // longer fall back to default-src.
    if (!has_style) out += "; style-src 'nonce-" + nonce + "'";
    // The base text must not bring a script-src of its own: a browser takes the first directive of
    // a name and ignores later ones, so these digests would have no effect.
    out += "; script-src 'self'";
    for (const auto& h : asset.script_hashes) out += " " + h;
    return out;
}

// The result fits a double-quoted attribute only, since single quotes, which the policy needs
// around 'self' and its nonce, pass unchanged.
std::string html_attribute_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "&quot;";
        else if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position without end, hence the
// early return.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The policy as a meta element too, first in <head> (or first in the document).
void insert_policy_meta(std::string& html, const std::string& policy) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attribute_escape(policy) + "\">";
    // Tag names may be written in either case, so the search uses a lower-case copy. ASCII
    // lowering changes no length, which makes a position found in the copy valid in html too.
    std::string lower = html;
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    std::size_t head = lower.find("<head");
    if (head != std::string::npos) {
        std::size_t close = html.find('>', head);
        if (close != std::string::npos) {
            // A policy in a meta element governs only what comes after it, so it goes directly
            // behind the opening tag, before the head's own scripts and styles.
            html.insert(close + 1, meta);
            return;
        }
    }
    html.insert(0, meta);
}

}  // namespace

std::string permission_error_text(const std::string& command, const std::string& window, const std::string& url) {
    std::string origin = "a page that is not a web page";
    if (auto u = parse_url(url)) origin = u->origin() == "null" ? u->scheme + ":" : u->origin();
    return "command " + command + " not allowed on window \"" + window + "\" for " + origin;
}

std::string unknown_command_text(const std::string& command) { return "command " + command + " not found"; }

// One grant that fits both the window and the page is enough. A command without an entry is
// refused, so a new command stays closed to pages until the permissions name it. handle_call asks
// this before it looks at the arguments.
bool admit_command(const AppContext& context, const std::string& command, const std::string& window_label,
                   const std::string& page_url, bool is_local) {
    auto it = context.permissions.find(command);
    if (it == context.permissions.end()) return false;
    auto page = parse_url(page_url);
    for (const Grant& g : it->second) {
        if (!glob_match(g.window, window_label)) continue;
        if (g.context == Grant::Context::Local) {
            if (is_local) return true;
            continue;
        }
        // Local pages are not admitted by a remote grant, nor remote pages by a local one, so a
        // command meant for both needs a grant of each kind.
        if (!page || is_local) continue;
        // "https://host[:port]/*": scheme https, exactly that host and port, any path.
        std::string pattern = g.url_pattern;
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) pattern.pop_back();
        auto allowed = parse_url(pattern);
        if (!allowed || allowed->scheme != "https") continue;
        if (page->scheme == "https" && same_origin(*page, *allowed)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

class WindowImpl;

// The platform's half of App, shared by its windows through a plain pointer. windows_mu guards the
// map and the moment a window turns from open to closed. The two flags carry no lock because they
// are used on the main thread alone.
struct App::Impl {
    App* app = nullptr;
    WebKitWebContext* web_context = nullptr;
    CommandHandler handler;
    mutable std::mutex windows_mu;
    // A closed window stays here until its label is used again or run() ends, so finding an entry
    // is not enough: alive() has to be asked too.
    std::map<std::string, std::shared_ptr<WindowImpl>> windows;
    // Atomic because App::exit stores the code on its caller's thread, ahead of the quit that it
    // posts.
    std::atomic<int> exit_code{0};
    bool loop_running = false;
    // Tells run() not to enter the main loop when the end was asked for before it, as
    // gtk_main_quit has an effect only on a loop that runs.
    bool quit_requested = false;

    // Closes every window as the player's close does; the application ends
    // with the last one. Main thread.
    void close_windows();
};

// One page call's answer, sent back to the web process exactly once.
class MessageResponder : public Responder {
public:
    // The extra reference keeps the message past the signal handler, since a command may answer
    // later and from another thread.
    explicit MessageResponder(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~MessageResponder() override {
        // A call that nobody answered still settles the page's promise.
        if (!answered_.exchange(true)) send(false, "the command ended without an answer");
        // The reference is given up on the main thread, where WebKit's objects belong. A reply
        // still queued by send holds a reference of its own.
        WebKitUserMessage* m = message_;
        post_to_main([m] { g_object_unref(m); });
    }
    void resolve(const nlohmann::ordered_json& value) override {
        // The exchange lets the first answer win even when two threads answer at the same moment;
        // a later one is dropped silently.
        if (answered_.exchange(true)) return;
        // With the replace handler invalid UTF-8 turns into U+FFFD, where the default handler
        // would throw in the middle of an answer.
        send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    void reject(const std::string& text) override {
        if (answered_.exchange(true)) return;
        send(false, text);
    }

private:
    // May run on any thread, so the reply itself is posted. The posted function takes its own
    // reference to the message, because this responder may be gone by the time it runs.
    void send(bool ok, std::string text) {
        WebKitUserMessage* m = WEBKIT_USER_MESSAGE(g_object_ref(message_));
        post_to_main([m, ok, text = std::move(text)] {
            // GVariant strings must be UTF-8; anything else is repaired first.
            gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
            // The flag tells the page's side whether the text is a JSON value or an error.
            // g_variant_new copies the string, which is why it can be freed on the next line.
            GVariant* params = g_variant_new("(bs)", ok, valid);
            g_free(valid);
            webkit_user_message_send_reply(m, webkit_user_message_new("tw-answer", params));
            g_object_unref(m);
        });
    }
    WebKitUserMessage* message_;
    std::atomic<bool> answered_{false};
};

// One top-level window with its web view. The calls that act on it may come from other threads and
// go through with_view, while label() and url() answer directly. It must be held by a shared_ptr,
// as with_view and the window commands depend on shared_from_this.
class WindowImpl : public Window, public std::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(App::Impl* app, WindowConfig config) : app_(app), config_(std::move(config)) {}

    std::string label() const override { return config_.label; }
    std::string url() const override {
        // The main thread writes the address when a page commits and other threads may read it
        // here, so both sides take the lock.
        std::lock_guard<std::mutex> lock(mu_);
        return url_;
    }
    void navigate(const std::string& url) override {
        with_view([url](WindowImpl& w) { w.load_own(w.resolve(url)); });
    }
    void minimize() override { with_view([](WindowImpl& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); }); }
    void unminimize() override { with_view([](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); }); }
    void show() override { with_view([](WindowImpl& w) { gtk_widget_show_all(w.window_); }); }
    void focus() override {
        with_view([](WindowImpl& w) {
            // The monotonic clock counts microseconds and GTK takes milliseconds, so 5000000
            // becomes 5000. The 32-bit value wraps around after about 49.7 days.
            gtk_window_present_with_time(GTK_WINDOW(w.window_), static_cast<guint32>(g_get_monotonic_time() / 1000));
            gtk_widget_grab_focus(GTK_WIDGET(w.view_));
        });
    }
    // Destroying the widget runs on_destroy, which marks the window as closed and ends the loop
    // when it was the last one.
    void close() override { with_view([](WindowImpl& w) { gtk_widget_destroy(w.window_); }); }
    void emit(const std::string& event, const std::string& json_payload) override {
        with_view([event, json_payload](WindowImpl& w) {
            // A page may listen to one event with several handlers, and each gets a message with
            // its own id. The payload has to be JSON text already; it is repaired to UTF-8 but not
            // checked as JSON.
            for (const auto& [id, name] : w.listeners_) {
                if (name != event) continue;
                gchar* valid = g_utf8_make_valid(json_payload.c_str(), static_cast<gssize>(json_payload.size()));
                // The id travels as a double, the number type of JavaScript, which holds whole
                // numbers exactly up to 2 to the power of 53.
                GVariant* params = g_variant_new("(dss)", static_cast<double>(id), event.c_str(), valid);
                g_free(valid);
                webkit_web_view_send_message_to_page(w.view_, webkit_user_message_new("tw-event", params), nullptr,
                                                     nullptr, nullptr);
            }
        });
    }

    // Main thread.
    std::optional<std::string> create() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const auto& script : config_.init_scripts) {
            // Injected at document start, the scripts run before the page's own, and in the top
            // frame only, so embedded frames do not get them.
            WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, s);
            webkit_user_script_unref(s);
        }
        // Both properties can be set only while the view is constructed, so the scripts have to be
        // in the content manager's hands by way of this call.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web_context,
                                             "user-content-manager", content, nullptr));
        g_object_unref(content);
        if (!view_) return "the web view could not be created";
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Every window.open reaches the create signal, where a script's own
        // (without a click) is refused and reported rather than dropped unseen.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        // The navigate event, through which the bridge announces each frame's
        // navigations before the web view asks about them.
        tracker_ = NavigationTracker(enable_feature(settings, "NavigationAPI"));

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config_.width), static_cast<int>(config_.height));
        if (config_.min_width > 0 || config_.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(config_.min_width);
            hints.min_height = static_cast<int>(config_.min_height);
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
        gtk_window_set_resizable(GTK_WINDOW(window_), config_.resizable);
        if (config_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowImpl::on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&WindowImpl::on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WindowImpl::on_load_failed), this);
        g_signal_connect(view_, "resource-load-started", G_CALLBACK(&WindowImpl::on_resource_load_started), this);
        g_signal_connect(view_, "user-message-received", G_CALLBACK(&WindowImpl::on_user_message), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy), this);

        if (config_.visible) gtk_widget_show_all(window_);
        // The first load comes last, when the handlers are connected, so its policy question and
        // load events are not missed. It uses load_own so that the tracker knows it as the
        // window's own.
        load_own(resolve(config_.url));
        return std::nullopt;
    }

    // Main thread, or any thread holding App::Impl::windows_mu.
    bool alive() const { return window_ != nullptr; }

private:
    // The feature is looked up by name because the list depends on the WebKit in use. The result
    // is read back after switching it on, and is false when the feature is not listed, so the
    // tracker learns what it can count on.
    static bool enable_feature(WebKitSettings* settings, const char* identifier) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        bool found = false;
        for (gsize i = 0; features && i < webkit_feature_list_get_length(features) && !found; ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) != 0) continue;
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
            found = webkit_settings_get_feature_enabled(settings, feature);
        }
        if (features) webkit_feature_list_unref(features);
        return found;
    }

    // The shared pointer keeps the object until the posted call runs, and the check drops calls
    // whose window was closed in the meantime. Inside fn, window_ and view_ can therefore be used
    // without looking.
    void with_view(std::function<void(WindowImpl&)> fn) {
        auto self = shared_from_this();
        post_to_main([self, fn = std::move(fn)] {
            if (self->window_) fn(*self);
        });
    }

    std::string resolve(const std::string& url) const {
        if (auto parsed = parse_url(url)) return parsed->href();
        return app_->app->local_url(url);
    }

    // Without a hook each address is allowed. The hook is also called for its effect: carry_out
    // passes it an address for the browser and drops the answer.
    bool allow(const std::string& url) {
#ifdef TW_TEST_HOOKS
        if (std::getenv("TW_TEST_ALLOW_ALL_NAVIGATION")) return true;
#endif
        return !config_.on_navigation || config_.on_navigation(url);
    }

    // Without a hook no address counts as outside. The question is asked again at the response, on
    // a failure and when a page opens, so the hook should answer the same for the same address.
    bool leaves(const std::string& url) {
#ifdef TW_TEST_HOOKS
        if (std::getenv("TW_TEST_ALLOW_ALL_NAVIGATION")) return false;
#endif
        return config_.leaves_window && config_.leaves_window(url);
    }

    // The shell's own loads in the window (its first page, navigate(), a
    // new-window request the player made): the window's own navigations.
    void load_own(const std::string& url) {
        // The tracker hears of the load before WebKit does, so it already knows the address when
        // the policy question for it arrives.
        tracker_.own_load(url);
        webkit_web_view_load_uri(view_, url.c_str());
    }

    // Carries out what the tracker says of a navigation to an address outside.
    void carry_out(Leaving what, const std::string& url) {
        // Opening in the browser is handed to the on_navigation hook through allow. Its answer is
        // not needed, because the window does not go to the address either way.
        if (what == Leaving::open_in_browser) allow(url);
        else if (what == Leaving::refuse && config_.on_refused)
            config_.on_refused(RefusedNavigation::window_without_click, url);
    }

    // A request for a new window, judged once; never a second window.
    void new_window_request(WebKitNavigationAction* action) {
        if (!action) return;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        // The hook on_navigation is not asked about a request made without a click, so nothing can
        // open through it; on_refused hears of the request instead.
        if (!webkit_navigation_action_is_user_gesture(action)) {
            // A script's own: nothing opens, and the shell says so.
            if (config_.on_refused) config_.on_refused(RefusedNavigation::new_window_without_click, target);
            return;
        }
        // An empty target and about:blank name no page to load, so they are dropped before the
        // hook is asked.
        if (target.empty() || target == "about:blank" || !allow(target)) return;
        // The address replaces the page in this window, since no second one is made.
        load_own(target);
    }

    // TRUE means that the decision has been made here or is being kept for later, and FALSE leaves
    // it to WebKit's default.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        auto* self = static_cast<WindowImpl*>(self_ptr);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->on_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Ignored whatever the request turns out to be, so WebKit opens no window itself; an
            // accepted address is loaded by new_window_request.
            webkit_policy_decision_ignore(decision);
            self->new_window_request(action);
            return TRUE;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        const bool redirect = webkit_navigation_action_is_redirect(action);
        const bool click = webkit_navigation_action_is_user_gesture(action);
        if (self->leaves(target)) {
            // The tracker either names something to do now, or answers none together with a watch
            // number. In that second case the bridge has to report which frame is navigating
            // before the matter is settled.
            const auto answer = self->tracker_.leaving(target, redirect, click);
            if (answer.now != Leaving::none) {
                // The window's own: refused before anything of the page stops.
                webkit_policy_decision_ignore(decision);
                self->carry_out(answer.now, target);
                return TRUE;
            }
            // The bridge learns the navigation before it goes on, and reports
            // its request: the main frame's (stopped) or a frame's.
            GVariant* params = g_variant_new("(ts)", static_cast<guint64>(answer.watch), target.c_str());
            // The decision has to outlast this handler, so it gets a reference that on_watching
            // gives back. The weak pointer lets the window go while the bridge's answer is
            // pending.
            auto* watching = new Watching{self->weak_from_this(), answer.watch,
                                          WEBKIT_POLICY_DECISION(g_object_ref(decision))};
            webkit_web_view_send_message_to_page(self->view_, webkit_user_message_new("tw-watch", params), nullptr,
                                                 &WindowImpl::on_watching, watching);
            // TRUE without a verdict makes WebKit hold the navigation until on_watching uses or
            // ignores the decision.
            return TRUE;
        }
        if (!self->allow(target)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Noted before the decision is used, so that the tracker knows the navigation by the time
        // its load starts.
        self->tracker_.going_ahead(target, redirect, click);
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    // A watched navigation's decision, waiting for the bridge.
    struct Watching {
        std::weak_ptr<WindowImpl> window;
        NavigationTracker::Id id;
        WebKitPolicyDecision* decision;
    };

    static void on_watching(GObject* view, GAsyncResult* result, gpointer watching_ptr) {
        // The struct is freed on every way out, but the decision in it is a counted reference that
        // must be dropped by hand at the end.
        std::unique_ptr<Watching> watching(static_cast<Watching*>(watching_ptr));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // Without the bridge's answer the frame cannot be told: nothing loads.
        if (reply) {
            // The navigation goes on now that the bridge knows it. Its request comes back as
            // "tw-watched-request" with the same id, and on_user_message settles it there.
            webkit_policy_decision_use(watching->decision);
            g_object_unref(reply);
        } else {
            webkit_policy_decision_ignore(watching->decision);
            // No report will follow for an ignored navigation, so its watch is settled here in the
            // way that carries nothing out.
            if (auto self = watching->window.lock()) self->tracker_.frame_loads(watching->id);
        }
        if (error) g_error_free(error);
        g_object_unref(watching->decision);
    }

    // The main frame never shows a page outside: one the bridge did not stop
    // is refused at its answer, and settled as its navigation may be.
    gboolean on_response(WebKitResponsePolicyDecision* decision) {
        // FALSE leaves frames and subresources to WebKit's default, as only the main frame is kept
        // from pages outside.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
        const std::string target = uri ? uri : "";
        if (!leaves(target)) return FALSE;
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        carry_out(tracker_.main_left(target), target);
        return TRUE;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self_ptr) {
        auto* self = static_cast<WindowImpl*>(self_ptr);
        const std::string target = uri ? uri : "";
        // Stopped by the bridge, or outside: the page stays, with no error page.
        const bool outside = target != kStoppedNavigation && self->leaves(target);
        // A navigation stopped by the bridge does not come this way, because its own report
        // settles it and a second settlement could act twice.
        if (outside) self->carry_out(self->tracker_.main_left(target), target);
        self->tracker_.main_failed();
        // TRUE tells WebKit that the failure has been dealt with, so it shows no error page; other
        // failures of a load get the default one.
        return target == kStoppedNavigation || outside;
    }

    // A script's window.open reaches here without a new-window policy
    // decision; it is handled like one.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
        static_cast<WindowImpl*>(self_ptr)->new_window_request(action);
        // With null WebKit makes no new view, and the script's window.open gets null as well.
        return nullptr;
    }

    // The main frame's navigation asks for its page (the web view's
    // load-changed does not name it for a page's own navigation): from here
    // on the window knows which of the navigations it was asked about is its own.
    static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                         gpointer self_ptr) {
        // The signal also comes for images, scripts and frames, and only the main resource tells
        // where the window itself is going.
        if (webkit_web_view_get_main_resource(view) != resource) return;
        auto* self = static_cast<WindowImpl*>(self_ptr);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string target = uri ? uri : "";
        self->tracker_.main_started(target);
        self->opens(target);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<WindowImpl*>(self_ptr);
        const char* uri = webkit_web_view_get_uri(view);
        const std::string current = uri ? uri : "";
        // At a redirect the view's address is already the new target, so the tracker and the page
        // hook get the place the load goes to, not the one it came from.
        if (event == WEBKIT_LOAD_REDIRECTED) {
            self->tracker_.main_redirected(current);
            self->opens(current);
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            self->tracker_.main_committed();
            // Listeners belong to the document that made them.
            self->listeners_.clear();
            std::lock_guard<std::mutex> lock(self->mu_);
            // Written at the commit, not at the start of a load: until then the old page is still
            // shown, and a navigation that is refused or fails before that leaves url() unchanged.
            self->url_ = current;
        }
    }

    // The main frame goes to a page that stays in the window.
    void opens(const std::string& url) {
        // Called when the main frame's request starts and again at a redirect, so one navigation
        // may report more than one page.
        if (config_.on_main_frame_page && !leaves(url)) config_.on_main_frame_page(url);
    }

    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<WindowImpl*>(self_ptr);
        App::Impl* app = self->app_;
        bool any_left = false;
        {
            // Under the lock: App::window() asks alive() from other threads.
            std::lock_guard<std::mutex> lock(app->windows_mu);
            // From here with_view skips what is still queued, and App::window no longer hands this
            // window out, although the map keeps the object.
            self->window_ = nullptr;
            self->view_ = nullptr;
            // This window's pointer is already null, so it does not count itself among those left.
            for (auto& [label, w] : app->windows) any_left = any_left || w->alive();
        }
        // The application ends with its last window.
        if (!any_left && app->loop_running) gtk_main_quit();
    }

    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self_ptr) {
        auto* self = static_cast<WindowImpl*>(self_ptr);
        if (g_strcmp0(webkit_user_message_get_name(message), "tw-watched-request") == 0) {
            // The request of a watched navigation: the main frame's, stopped
            // before it went out (with the address it was redirected from, if
            // any), or a frame's, which loads in its frame.
            GVariant* params = webkit_user_message_get_parameters(message);
            // The type is checked before unpacking, because g_variant_get treats a value of
            // another shape as a programming error. A message that does not fit is taken without
            // effect.
            if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tbss)"))) {
                guint64 id = 0;
                gboolean main_frame = FALSE;
                const char* uri = nullptr;
                const char* from = nullptr;
                // The & in the format borrows the strings from the message, so nothing is freed
                // here and the pointers hold only while the message does.
                g_variant_get(params, "(tb&s&s)", &id, &main_frame, &uri, &from);
                if (main_frame) self->carry_out(self->tracker_.main_frame_stopped(id, from), uri);
                else self->tracker_.frame_loads(id);
            }
            return TRUE;
        }
        if (g_strcmp0(webkit_user_message_get_name(message), "tw-navigates") == 0) {
            // A frame's next navigation, announced before the web view asks about it.
            GVariant* params = webkit_user_message_get_parameters(message);
            if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) {
                const char* uri = nullptr;
                guint32 kind = 0;
                g_variant_get(params, "(&su)", &uri, &kind);
                // Numbers other than 1 and 2 are ignored, so an unknown kind of announcement
                // leaves the tracker as it was.
                if (uri && kind == 1) self->tracker_.announced(uri, Announcement::window);
                else if (uri && kind == 2) self->tracker_.announced(uri, Announcement::window_by_frame);
            }
            return TRUE;
        }
        if (g_strcmp0(webkit_user_message_get_name(message), "tw-invoke") != 0) return FALSE;
        // Made before the parameters are read, so that a malformed call gets its answer too. The
        // shared ownership lets a handler keep it and answer after this function has returned.
        auto responder = std::make_shared<MessageResponder>(message);
        GVariant* params = webkit_user_message_get_parameters(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssb)"))) {
            responder->reject("malformed page call");
            return TRUE;
        }
        const char* command = nullptr;
        const char* args_text = nullptr;
        const char* frame_uri = nullptr;
        gboolean main_frame = FALSE;
        g_variant_get(params, "(&s&s&sb)", &command, &args_text, &frame_uri, &main_frame);
        self->handle_call(command, args_text, frame_uri, main_frame, responder);
        return TRUE;
    }

    // Takes one call through its checks, and the first that fails rejects it and ends the matter.
    // Permission comes first, so no work is spent on the arguments of a page without a grant; size
    // and depth come before the parser for the reason given at their limits.
    void handle_call(const std::string& command, const std::string& args_text, const std::string& frame_uri,
                     bool main_frame, const std::shared_ptr<Responder>& responder) {
        App& app = *app_->app;
        // A frame inside the page is refused whatever its address, even where the same address
        // would be admitted in the main frame.
        if (!main_frame ||
            !admit_command(app.context(), command, config_.label, frame_uri, app.is_local_url(frame_uri))) {
            responder->reject(permission_error_text(command, config_.label, frame_uri));
            return;
        }
        if (args_text.size() > kMaxArgumentBytes) {
            responder->reject("invalid args for command " + command + ": the arguments are larger than " +
                              std::to_string(kMaxArgumentBytes) + " bytes");
            return;
        }
        if (json_depth(args_text, kMaxArgumentDepth) > kMaxArgumentDepth) {
            responder->reject("invalid args for command " + command + ": the arguments are nested deeper than " +
                              std::to_string(kMaxArgumentDepth) + " levels");
            return;
        }
        nlohmann::json args;
        try {
            // Malformed text makes the parser throw. The exception is caught here because it must
            // not travel up through the C code that called the signal handler.
            args = nlohmann::json::parse(args_text);
        } catch (const nlohmann::json::exception& e) {
            responder->reject("invalid args for command " + command + ": " + e.what());
            return;
        }
        if (!args.is_object()) {
            responder->reject("invalid args for command " + command + ": the arguments must be a JSON object");
            return;
        }
        // Names with this prefix belong to the platform: the application's handler does not see
        // them, and one that platform_command does not know is rejected there.
        if (command.rfind("plugin:", 0) == 0) {
            platform_command(command, args, responder);
            return;
        }
        // The handler gets a share of the responder and may answer later. By returning true it
        // takes over the answer; false means that it does not know the command, and the rejection
        // is sent here.
        Invoke call{command, std::move(args), config_.label, frame_uri, responder};
        if (!app_->handler || !app_->handler(call)) responder->reject(unknown_command_text(command));
    }

    // The platform's own window and event commands.
    void platform_command(const std::string& command, const nlohmann::json& args,
                          const std::shared_ptr<Responder>& responder) {
        if (command == platform_command::listen) {
            auto event = args.find("event");
            auto handler = args.find("handler");
            if (event == args.end() || !event->is_string() || handler == args.end() || !handler->is_number_integer()) {
                responder->reject("invalid args for command " + command + ": needs \"event\" and \"handler\"");
                return;
            }
            // The page chooses the id, and using one again replaces its earlier event. The entry
            // lasts until unlisten or the next committed page.
            listeners_[handler->get<std::int64_t>()] = event->get<std::string>();
            responder->resolve(*handler);
            return;
        }
        if (command == platform_command::unlisten) {
            auto id = args.find("eventId");
            // A missing or unknown id is not an error, so a page can unlisten twice and both calls
            // resolve.
            if (id != args.end() && id->is_number_integer()) listeners_.erase(id->get<std::int64_t>());
            responder->resolve(nullptr);
            return;
        }
        if (command == platform_command::emit) {
            auto event = args.find("event");
            if (event == args.end() || !event->is_string()) {
                responder->reject("invalid args for command " + command + ": needs \"event\"");
                return;
            }
            auto payload = args.find("payload");
            // The event goes to the main window, whichever window called. It is posted, so the
            // answer does not wait for its delivery, and a missing payload is sent as the JSON
            // text null.
            app_->app->emit_to_main(event->get<std::string>(), payload == args.end() ? "null" : payload->dump());
            responder->resolve(nullptr);
            return;
        }
        // Window commands act on the window the page names ("label"), else its own.
        std::shared_ptr<Window> target = shared_from_this();
        if (auto label = args.find("label"); label != args.end() && label->is_string()) {
            target = app_->app->window(label->get<std::string>());
            if (!target) {
                responder->reject("window not found");
                return;
            }
        }
        // The cast holds because the map behind App::window contains WindowImpl objects only, and
        // the other source of target is this object.
        auto* w = static_cast<WindowImpl*>(target.get());
        GtkWindow* gw = w->window_ ? GTK_WINDOW(w->window_) : nullptr;
        if (!gw) {
            responder->reject("window not found");
            return;
        }
        if (command == platform_command::close) {
            // This may be the calling page's own window. target keeps the object alive to the end
            // of the function, and the responder holds its own reference to the message.
            gtk_widget_destroy(w->window_);
        } else if (command == platform_command::minimize) {
            gtk_window_iconify(gw);
        } else if (command == platform_command::toggle_maximize || command == platform_command::internal_toggle_maximize) {
            if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
            else gtk_window_maximize(gw);
        } else if (command == platform_command::maximize) {
            gtk_window_maximize(gw);
        } else if (command == platform_command::unmaximize) {
            gtk_window_unmaximize(gw);
        } else if (command == platform_command::hide) {
            gtk_widget_hide(w->window_);
        } else if (command == platform_command::show) {
            gtk_widget_show_all(w->window_);
        } else if (command == platform_command::start_dragging) {
            GdkDisplay* display = gtk_widget_get_display(w->window_);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            // A page call brings no pointer event along, so the drag starts at the pointer's
            // present place, as if with button 1. Without a pointer device the position stays 0,
            // 0.
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        } else {
            responder->reject(unknown_command_text(command));
            return;
        }
        responder->resolve(nullptr);
    }

    App::Impl* app_;
    WindowConfig config_;
    // Null before create() and after the window is destroyed, which is what alive() reports. Once
    // other threads can find the window, it changes only under App::Impl::windows_mu.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::int64_t, std::string> listeners_;  // main thread only
    NavigationTracker tracker_{false};                // main thread only
    mutable std::mutex mu_;
    // The address of the page last committed, empty before the first; mu_ guards this field alone.
    std::string url_;
};

// ---------------------------------------------------------------------------

void App::Impl::close_windows() {
    // The open windows are collected first and closed after the lock is released, as on_destroy
    // takes the same mutex and it is not recursive.
    std::vector<std::shared_ptr<WindowImpl>> open;
    {
        std::lock_guard<std::mutex> lock(windows_mu);
        for (auto& [label, w] : windows)
            if (w->alive()) open.push_back(w);
    }
    for (auto& w : open) w->close();
    // When there were windows, the last one's on_destroy ends the loop, so nothing more is to be
    // done here.
    if (!open.empty()) return;
    // No window to close (none made yet): the application ends as with its last one.
    quit_requested = true;
    if (loop_running) gtk_main_quit();
}

App::App()
    : pool_(std::make_unique<BlockingPool>()),
      impl_(std::make_unique<Impl>()),
      lasting_(std::make_shared<AppHandleGuard>(*this)) {
    // Windows know only the Impl and reach the App through this pointer.
    impl_->app = this;
}
App::~App() {
    // Threads that outlive the application (an engine run's reader and exit
    // watcher, the exit after an update) hold the lasting handle: from here on
    // their calls are ignored.
    lasting_->shut_down();
    // Blocking work still running may call back into the application (window
    // lookups, exit): it ends before the platform's part goes.
    pool_.reset();
}

std::string App::package_version() const { return context_.version; }

std::optional<std::filesystem::path> App::app_log_dir() const {
    auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    // With HOME=/home/u, no XDG_DATA_HOME and the identifier org.example this gives
    // /home/u/.local/share/org.example/logs. The folder is named here but not created.
    return *data / context_.identifier / "logs";
}

void App::emit_to_main(const std::string& event, const std::string& json_payload) {
    // Without an open main window the event is dropped. The window's emit posts its work, so this
    // may be called from other threads.
    if (auto w = window("main")) w->emit(event, json_payload);
}
void App::minimize_main() {
    if (auto w = window("main")) w->minimize();
}
void App::focus_main() {
    if (auto w = window("main")) {
        // A minimized or hidden window cannot take the focus, so it is restored and shown before
        // it is presented.
        w->unminimize();
        w->show();
        w->focus();
    }
}
// May be called from any thread: the code is stored at once and the quit follows on the main
// thread. The windows are not closed one by one; run() leaves its loop and goes on with the
// shutdown hooks.
void App::exit(int code) {
    Impl* impl = impl_.get();
    impl->exit_code = code;
    post_to_main([impl] {
        impl->quit_requested = true;
        if (impl->loop_running) gtk_main_quit();
    });
}

void App::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

// A closed window gives null even while the map still holds it. The one returned may close at a
// later moment, which its posted calls check for themselves.
std::shared_ptr<Window> App::window(const std::string& label) const {
    std::lock_guard<std::mutex> lock(impl_->windows_mu);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || !it->second->alive()) return nullptr;
    return it->second;
}

// Belongs on the main thread, as it builds the widgets directly. A label is free again once its
// window has closed, and error may be null when the caller does not want the text.
std::shared_ptr<Window> App::create_window(const WindowConfig& config, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(impl_->windows_mu);
        auto it = impl_->windows.find(config.label);
        if (it != impl_->windows.end() && it->second->alive()) {
            if (error) *error = "a window labelled " + config.label + " already exists";
            return nullptr;
        }
    }
    WindowConfig effective = config;
#ifdef TW_TEST_HOOKS
    if (const char* first = std::getenv("TW_TEST_FIRST_PAGE"); first && *first) effective.url = first;
#endif
    auto w = std::make_shared<WindowImpl>(impl_.get(), std::move(effective));
    // Built before other threads can find it: App::window() reads its state
    // under the lock, and create() writes it without.
    if (auto failure = w->create()) {
        if (error) *error = *failure;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(impl_->windows_mu);
    // Takes the place of a closed window that had the same label.
    impl_->windows[config.label] = w;
    return w;
}

std::string App::local_url(const std::string& path) const {
    std::string p = path;
    if (p.empty() || p.front() != '/') p = "/" + p;
    return std::string(kLocalScheme) + "://" + kLocalHost + p;
}

bool App::is_local_url(const std::string& url) const {
    auto u = parse_url(url);
    return u && u->scheme == kLocalScheme && u->host && *u->host == kLocalHost;
}

// ---------------------------------------------------------------------------

namespace {

// Serves the embedded pages on the local origin.
void serve_local(WebKitURISchemeRequest* request, gpointer app_ptr) {
    // Each way out finishes the request exactly once, with an error or with a response, because a
    // request left open would keep the page loading.
    auto* app = static_cast<App*>(app_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = parse_url(uri ? uri : "");
    auto fail = [request](int code, const char* text) {
        GError* error = g_error_new_literal(G_IO_ERROR, code, text);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    if (!url || !url->host || *url->host != kLocalHost) {
        fail(G_IO_ERROR_NOT_FOUND, "not a page of the shell");
        return;
    }
    // The parsed path is percent-encoded and the lookup takes plain text, so "/a%20b.html" is
    // searched as "/a b.html". Unescaping can give null, for example for an encoded zero byte, and
    // the path then counts as empty.
    gchar* decoded = g_uri_unescape_string(url->path.c_str(), nullptr);
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = app->context().find_asset(path);
    if (!asset) {
        fail(G_IO_ERROR_NOT_FOUND, "no such page");
        return;
    }
    auto body = brotli_decompress(*asset);
    if (!body) {
        fail(G_IO_ERROR_FAILED, "damaged page");
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->mime == "text/html") {
        // One nonce serves a single load. The policy and the page's style elements must carry the
        // same value, or the browser would not apply those styles.
        const std::string nonce = random_nonce();
        const std::string policy = page_policy(app->context(), *asset, nonce);
        // The placeholder must not occur in an inline script: the digests come with the asset, and
        // a script changed here would no longer match its own.
        replace_all(*body, app->context().style_nonce_placeholder, nonce);
        insert_policy_meta(*body, policy);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The stream reads the string's memory without copying it, and WebKit may still read after
    // this function returns. The string is therefore attached to the stream and freed together
    // with it.
    auto* copy = new std::string(std::move(*body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        copy->data(), static_cast<gssize>(copy->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "tw-body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    // The response takes over the headers, so they are not released here as the stream and the
    // response are.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The folder of the web-process half of the bridge: beside the program (the
// build tree), or the installed library folder.
std::optional<std::string> bridge_directory() {
    char exe[4096];
    // readlink writes no closing zero, so one byte is kept free for the zero set below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    exe[n] = '\0';
    std::filesystem::path dir = std::filesystem::path(exe).parent_path();
    // The folder beside the program comes first, so a program started from a build tree uses its
    // own bridge even where another one is installed.
    for (const auto& candidate : {dir / "tarnwhistle-webext", std::filesystem::path(TW_SHELL_BRIDGE_INSTALL_DIR)}) {
        // With an error code the check answers false instead of throwing, so a folder that cannot
        // be read is simply passed over.
        std::error_code ec;
        if (std::filesystem::exists(candidate / "libtw_shell_bridge.so", ec)) return candidate.string();
    }
    return std::nullopt;
}

// A desktop session that ends (SIGTERM, SIGHUP) and a terminal's Ctrl+C
// (SIGINT) close the windows as the player does, so the application ends as it
// does then: the same exit code, the same work after the event loop, and the
// exit-time work of a normal end (a sanitizer build's leak check among it)
// instead of a death by the signal. A signal waits for the main loop; once
// run() returns, a signal has its default effect again.
class StopSignals {
public:
    explicit StopSignals(App::Impl& app) {
        // GLib turns each signal into an event of the main loop. The callback is therefore
        // ordinary code that may lock and allocate, which a real signal handler may not.
        for (int number : {SIGTERM, SIGINT, SIGHUP}) ids_.push_back(g_unix_signal_add(number, &StopSignals::on_signal, &app));
    }
    ~StopSignals() {
        for (guint id : ids_) g_source_remove(id);
    }
    // A copy would remove the same sources a second time.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static gboolean on_signal(gpointer app) {
        static_cast<App::Impl*>(app)->close_windows();
        // The source stays installed, so a second signal while windows are closing is handled the
        // same way.
        return G_SOURCE_CONTINUE;
    }
    std::vector<guint> ids_;
};

// Every window's icon: the largest PNG of the program's icons.
void set_default_icon(const AppContext& ctx) {
    // The largest is judged by unpacked bytes, not by pixels. A missing or damaged icon leaves
    // GTK's default and does not stop the start-up.
    const EmbeddedAsset* best = nullptr;
    for (const auto& icon : ctx.icons)
        if (icon.mime == "image/png" && (!best || icon.size > best->size)) best = &icon;
    if (!best) return;
    auto png = brotli_decompress(*best);
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
    // The loader has to be closed even after a failed write, since GdkPixbuf warns about one that
    // is released open.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (ok && closed) {
        // The picture belongs to the loader. GTK takes its own reference, so the loader can be
        // released afterwards.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
}

}  // namespace

// The order of adding counts: on_build and on_ready run in this order and on_exit in reverse.
AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}
AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
// A text returned by the hook is an error, and it ends the start-up with code 1 before the
// plugins' on_ready.
AppBuilder& AppBuilder::setup(std::function<std::optional<std::string>(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

// Runs the application from start to end on the calling thread, which serves as the main thread.
// The steps build on each other: the setup hook may create windows, so the display, the web
// context and the local scheme have to be ready before it.
AppBuilder::Outcome AppBuilder::run(AppContext context, int argc, char** argv) {
    App app;
    app.context_ = std::move(context);
    // Copied before gtk_init_check, which may take GTK's own options out of argv.
    for (int i = 0; i < argc; ++i) app.args_.emplace_back(argv[i]);
    app.state_ = state_;
    app.impl_->handler = handler_;
    // From the start: a signal during the start-up ends the application as soon as its loop runs.
    StopSignals stop_signals(*app.impl_);

    // A plugin that returns false ends the program with code 0 and no error text, before a display
    // is needed.
    for (auto& p : plugins_)
        if (!p->on_build(app)) return Outcome{0, std::nullopt};

    // The checking form reports a missing display to the caller, where gtk_init would end the
    // process.
    if (!gtk_init_check(&argc, &argv)) return Outcome{1, "cannot open the display"};

    auto bridge = bridge_directory();
    // Without the bridge no page call could arrive, so the start-up stops here with a reason.
    if (!bridge) return Outcome{1, "the page bridge (libtw_shell_bridge.so) was not found beside the program"};

    WebKitWebContext* web_context = nullptr;
#ifdef TW_TEST_HOOKS
    // Tests leave nothing behind in the home folder.
    web_context = webkit_web_context_new_ephemeral();
#else
    {
        auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
        auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
        // An unknown folder becomes an empty string here and null below, which leaves the choice
        // to WebKit.
        std::string data_dir = data ? (*data / app.context_.identifier / "webview").string() : std::string();
        std::string cache_dir = cache ? (*cache / app.context_.identifier / "webview").string() : std::string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
            cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
        web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
        g_object_unref(manager);
    }
#endif
    app.impl_->web_context = web_context;
    // Set before the first view exists, because a web process loads its extensions when it starts.
    webkit_web_context_set_web_extensions_directory(web_context, bridge->c_str());
    // The page's languages (navigator.language, Accept-Language) follow the
    // user's LANGUAGE, LC_ALL, LC_MESSAGES or LANG, even when that locale is
    // not installed for the C library.
    {
        std::vector<std::string> tags;
        // For de_DE.UTF-8 GLib lists de_DE.UTF-8, de_DE, de.UTF-8, de and C. Those with a codeset
        // and C are passed over, which leaves de-DE and de in the user's order of preference.
        for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
            std::string name = *n;
            if (name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
            for (char& c : name)
                if (c == '_') c = '-';
            if (std::find(tags.begin(), tags.end(), name) == tags.end()) tags.push_back(name);
        }
        if (!tags.empty()) {
            // The list holds pointers into tags and a closing null, so tags must stay unchanged
            // until the call is done.
            std::vector<const gchar*> list;
            for (const auto& t : tags) list.push_back(t.c_str());
            list.push_back(nullptr);
            webkit_web_context_set_preferred_languages(web_context, list.data());
        }
    }
    webkit_web_context_register_uri_scheme(web_context, kLocalScheme, serve_local, &app, nullptr);
    // As a secure scheme the local pages count as a secure context, and as a CORS-enabled one the
    // scheme can be the target of cross-origin requests under the CORS rules.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
#ifdef TW_TEST_HOOKS
    // Trust the test certificate that the test made, for the loopback site hosts only.
    if (const char* cert_path = std::getenv("TW_TEST_CERT"); cert_path && *cert_path) {
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path, &error);
        if (cert) {
            for (const char* host : {"127.0.0.1", "127.0.0.2", "localhost", "app.localhost"})
                webkit_web_context_allow_tls_certificate_for_host(web_context, cert, host);
            g_object_unref(cert);
        } else if (error) {
            g_error_free(error);
        }
    }
#endif

    set_default_icon(app.context_);

    std::optional<std::string> failure;
    if (setup_) failure = setup_(app);
    if (failure) {
        g_object_unref(web_context);
        return Outcome{1, *failure};
    }
    for (auto& p : plugins_) p->on_ready(app);

    if (!app.impl_->quit_requested) {
        // Closing the last window, exit() and a stop signal call gtk_main_quit only while this is
        // set.
        app.impl_->loop_running = true;
        gtk_main();
        app.impl_->loop_running = false;
    }
    // The hooks run while the plugins are still active. The plugins then end in reverse order, so
    // one that builds on an earlier one ends before it.
    for (auto& hook : app.shutdown_hooks_) hook();
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) (*it)->on_exit(app);
    {
        std::lock_guard<std::mutex> lock(app.impl_->windows_mu);
        // The windows hold a plain pointer to the Impl, so the map gives them up while it still
        // exists.
        app.impl_->windows.clear();
    }
    // Read last, so that a shutdown hook or a plugin can still change the code through exit().
    return Outcome{app.impl_->exit_code.load(), std::nullopt};
}

}  // namespace tw::shell
