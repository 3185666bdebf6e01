#include "lib/app_handle_guard.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/shell_log.h"
#include "tests/support/recording_app.h"

namespace tw::shell {
namespace {

using test::RecordingApp;
using test::wait_until;

// Every way a thread reaches the application: an event, the window, the log, the exit.
void use_every_call(AppHandle& app, const std::string& tag) {
    app.emit_to_main("stream://event", "{\"event\":\"" + tag + "\"}");
    app.minimize_main();
    app.focus_main();
    shell_log(app, "late " + tag);
    app.exit(7);
}

TEST(AppHandleGuard, ForwardsUntilShutDownThenIgnoresLateCallsFromAThreadThatOutlivesTheApplication) {
    test::TempFolder logs;
    auto* app = new RecordingApp(logs.path() / "logs");
    auto guard = std::make_shared<AppHandleGuard>(*app);
    std::shared_ptr<AppHandle> lasting = guard->lasting();
    EXPECT_EQ(lasting.get(), guard.get());

    use_every_call(*lasting, "before");
    EXPECT_EQ(app->actions(), (std::vector<std::string>{"stream://event {\"event\":\"before\"}", "minimize", "focus",
                                                         "exit 7"}));

    // The thread holds only the lasting handle and goes on after the application is freed.
    std::atomic<bool> go{false}, done{false};
    std::thread late([lasting, &go, &done] {
        wait_until([&] { return go.load(); });
        use_every_call(*lasting, "after");
        done = true;
    });
    guard->shut_down();
    guard->shut_down();  // a second shut down is harmless
    delete app;          // freed memory: a call still reaching it is reported by the address sanitizer
    guard.reset();
    go = true;
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    late.join();

    // The log folder answers as before, so the late line is still logged.
    EXPECT_EQ(lasting->package_version(), "0.4.448");
    EXPECT_EQ(lasting->app_log_dir(), logs.path() / "logs");
    const std::string log = test::read_whole_file(logs.path() / "logs" / "shell.log");
    EXPECT_NE(log.find("] late before\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] late after\n"), std::string::npos) << log;
}

// An application whose event call stays inside until the test lets it go, and
// which records whether it was freed while a call was still inside it.
class SlowApp : public RecordingApp {
public:
    using RecordingApp::RecordingApp;
    ~SlowApp() override { freed_during_call_ = inside_.load(); }
    void emit_to_main(const std::string& event, const std::string& payload) override {
        {
            std::unique_lock lock(mutex_);
            inside_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        RecordingApp::emit_to_main(event, payload);
        inside_ = false;
    }
    bool wait_inside() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_.load(); });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    static inline std::atomic<bool> freed_during_call_{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> inside_{false};
    bool released_ = false;
};

TEST(AppHandleGuard, ShutDownWaitsForACallInProgressBeforeTheApplicationIsFreed) {
    test::TempFolder logs;
    auto* app = new SlowApp(logs.path() / "logs");
    auto guard = std::make_shared<AppHandleGuard>(*app);
    std::shared_ptr<AppHandle> lasting = guard->lasting();

    std::thread caller([lasting] { lasting->emit_to_main("stream://event", "{\"event\":\"last\"}"); });
    ASSERT_TRUE(app->wait_inside());

    std::atomic<bool> freed{false};
    std::thread closer([&] {
        guard->shut_down();
        delete app;
        freed = true;
    });
    // The shut down must not finish while the call is inside the application;
    // a short bounded look for it ending early (it never may).
    EXPECT_FALSE(wait_until([&] { return freed.load(); }, std::chrono::milliseconds(200)));
    app->release();
    caller.join();
    closer.join();
    EXPECT_TRUE(freed);
    EXPECT_FALSE(SlowApp::freed_during_call_);
}

}  // namespace
}  // namespace tw::shell
