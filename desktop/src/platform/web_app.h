#pragma once
// The web-view application on GTK 3 + WebKitGTK: a builder with ordered plugins,
// managed state, one command handler and a setup hook; windows with a label, a
// first page, initialization scripts and a navigation hook; the page bridge
// `window.__TW_IPC__` with admission by window label and by the origin of the
// page in the main frame; events to windows; the embedded pages on the local
// origin with the content security policy; a growable pool for blocking work.
//
// Threads: the builder's run() and everything the shell calls back (setup hook,
// command handler, navigation hooks, plugin hooks) run on the main thread, which
// runs the GTK main loop. Window calls, emit, exit and Responder answers may come
// from any thread; they are posted to the main loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "lib/app_handle_guard.h"
#include "platform/app_context.h"
#include "platform/blocking_pool.h"

namespace tw::shell {

class App;

// The one-shot answer channel of a page call. The first answer wins; later ones
// are ignored. Any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(const nlohmann::ordered_json& value) = 0;
    virtual void reject(const std::string& text) = 0;
};

// One admitted page call on its way to the command handler.
struct Invoke {
    std::string command;
    nlohmann::json args;          // as the page sent it (any JSON type)
    std::string window_label;
    std::string page_url;         // the URL of the page in the main frame
    std::shared_ptr<Responder> responder;
};

// True when the handler took the call (it answers now or later); false leaves it
// to the platform, which answers an unknown command.
using CommandHandler = std::function<bool(Invoke&)>;

// What a window refuses by itself, without asking its navigation hook.
enum class RefusedNavigation {
    new_window_without_click,  // a script's window.open without the player's click
    window_without_click,      // the window sent elsewhere by a frame's script (or a redirect of that)
};

struct WindowConfig {
    std::string label;
    // A path of the embedded pages ("index.html") or an absolute URL.
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    double min_width = 0, min_height = 0;  // 0: none
    bool decorations = true;
    bool center = false;
    bool resizable = true;
    bool visible = true;
    // Run in the main frame of every document before its own scripts.
    std::vector<std::string> init_scripts;
    // Asked about the window's own navigations (the first page included) and
    // about new-window requests the player made (a click), with the target
    // URL's text; false cancels it. A new-window request is asked once and,
    // when allowed, loads in this window: there is never a second window. A
    // request a script makes without a click opens nothing.
    //
    // WebKitGTK asks about every frame's navigations the same way and does not
    // tell which frame navigates; the page's bridge announces the window's own
    // beforehand (those its page's origin starts, and the clicks on a frame's
    // links to the window). Such a navigation to an address that
    // `leaves_window` says would go to the browser is refused before it starts
    // and handed to `on_navigation` (a frame's link only for the player's
    // click, else reported to `on_refused`). One nobody announced goes ahead
    // while the bridge watches its request: a sub-frame's loads inside its
    // frame and opens nothing; the main frame's is stopped before it is sent
    // (at the latest at its answer or failure, never shown) and handed to
    // `on_navigation` when the player's click started it, else refused and
    // reported to `on_refused`. A redirect of the main frame's navigation goes
    // to the browser only when that navigation would have (the window's own,
    // or the player's click); a frame's redirect, or one the window cannot
    // place, is refused. Which navigation each event belongs to is the
    // NavigationTracker's to say. Sub-frame navigations that stay in the
    // window are asked like the window's own.
    std::function<bool(const std::string& url)> on_navigation;
    // True when on_navigation would hand the URL to the default browser; asked
    // without side effects. Unset: nothing leaves the window that way.
    std::function<bool(const std::string& url)> leaves_window;
    // Told about what is refused without asking on_navigation (the URL as the
    // web view gave it).
    std::function<void(RefusedNavigation what, const std::string& url)> on_refused;
    // Told when the main frame's navigation asks for a page that stays in the
    // window: its first request and each redirect (never a sub-frame's).
    std::function<void(const std::string& url)> on_main_frame_page;
};

// A window handle; every call is posted to the main loop, so any thread may call
// them. Calls on a closed window do nothing.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    // The main frame's current URL ("" before the first load).
    virtual std::string url() const = 0;
    virtual void navigate(const std::string& url) = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void close() = 0;
    // Delivers the event to the page's listeners of that name in this window.
    virtual void emit(const std::string& event, const std::string& json_payload) = 0;
};

// The running application. Owned by the builder's run(); plugins, hooks and
// command bodies get a reference that stays valid until the event loop ends.
class App : public AppHandle {
public:
    // AppHandle
    std::string package_version() const override;
    std::optional<std::filesystem::path> app_log_dir() const override;
    void emit_to_main(const std::string& event, const std::string& json_payload) override;
    void minimize_main() override;
    void focus_main() override;
    void exit(int code) override;
    // Its calls are ignored once the application is being freed.
    std::shared_ptr<AppHandle> lasting() override { return lasting_; }

    const AppContext& context() const { return context_; }
    // The process's arguments, the program path first.
    const std::vector<std::string>& args() const { return args_; }

    // Main thread only (the setup hook, plugins): creates and shows the window.
    // Nothing, with the error text in `error`, when it cannot be created.
    std::shared_ptr<Window> create_window(const WindowConfig& config, std::string* error = nullptr);
    std::shared_ptr<Window> window(const std::string& label) const;

    // Managed state registered with the builder; nullptr when none of that type.
    template <class T>
    std::shared_ptr<T> state() const {
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Queues `fn` to run on the main loop. Any thread.
    void run_on_main(std::function<void()> fn);
    // Main thread: `fn` runs once when the event loop has ended (the window is
    // closed or the application exits), before the plugins end and before the
    // blocking work still running is waited for; for work that must end now.
    void on_shutdown(std::function<void()> fn) { shutdown_hooks_.push_back(std::move(fn)); }
    // The asynchronous run-time's pool for blocking work.
    BlockingPool& blocking_pool() { return *pool_; }

    // The local origin's URL of an embedded page path ("index.html" or "/index.html").
    std::string local_url(const std::string& path) const;
    // True for URLs of the shell's own local origin.
    bool is_local_url(const std::string& url) const;

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() override;

    struct Impl;  // the platform's own part

private:
    friend class AppBuilder;
    friend struct AppRuntime;
    App();

    AppContext context_;
    std::vector<std::string> args_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    std::unique_ptr<BlockingPool> pool_;
    std::vector<std::function<void()>> shutdown_hooks_;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<AppHandleGuard> lasting_;
};

// A part of the shell that joins at build time (single instance, deep links).
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // In the order the plugins were added, on the main thread, before the web
    // view's runtime or any window exists. False ends the program at once with
    // exit code 0 (for example a second instance that handed over its arguments).
    virtual bool on_build(App&) { return true; }
    // After the setup hook succeeded, in order, on the main thread.
    virtual void on_ready(App&) {}
    // When the event loop has ended, in reverse order, on the main thread.
    virtual void on_exit(App&) {}
};

class AppBuilder {
public:
    AppBuilder& plugin(std::shared_ptr<Plugin> p);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        state_[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }
    AppBuilder& command_handler(CommandHandler handler);
    // Called once on the main thread when the application is ready, before any
    // page is shown; an error text is fatal.
    AppBuilder& setup(std::function<std::optional<std::string>(App&)> hook);

    struct Outcome {
        int exit_code = 0;
        std::optional<std::string> error;  // building or running failed
    };
    // Builds the application with the context and runs the event loop on this
    // thread until the application exits. SIGTERM, SIGINT and SIGHUP close the
    // windows, as the player's close does, until the event loop has ended.
    Outcome run(AppContext context, int argc, char** argv);

private:
    std::vector<std::shared_ptr<Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    CommandHandler handler_;
    std::function<std::optional<std::string>(App&)> setup_;
};

// The error texts of the page channel, as the page sees them.
std::string permission_error_text(const std::string& command, const std::string& window, const std::string& url);
std::string unknown_command_text(const std::string& command);

// True when the context's grants admit `command` from a main frame at `page_url`
// in the window `window_label`. `is_local` tells whether the URL is of the local origin.
bool admit_command(const AppContext& context, const std::string& command, const std::string& window_label,
                   const std::string& page_url, bool is_local);

}  // namespace tw::shell
