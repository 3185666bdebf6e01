#pragma once
// The single-instance plugin: added first, so that a second launch hands its
// arguments and working folder to the running shell and ends (exit code 0)
// before anything else starts. The running shell gets each hand-over on its
// main thread. Header only: it is built into each variant of the application.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <unistd.h>

#include "platform/argument_scrub.h"
#include "platform/single_instance.h"
#include "platform/web_app.h"

namespace tw::shell {

class SingleInstancePlugin : public Plugin {
public:
    using Callback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
    explicit SingleInstancePlugin(Callback on_second_instance) : callback_(std::move(on_second_instance)) {}

    std::string name() const override { return "single-instance"; }

    bool on_build(App& app) override {
        // The application has its own copy of the arguments by now; the copy in
        // the process's argument memory is readable by every user, so a link's
        // session data goes from there at once.
        for (const auto& scheme : app.context().deep_link_schemes) scrub_own_link_arguments(scheme);

        std::string cwd;
        if (char* c = ::getcwd(nullptr, 0)) {
            cwd = c;
            std::free(c);
        }
        std::string error;
        auto dir = single_instance_dir(app.context().identifier, error);
        if (!dir) {
            // Without the private folder the shell still starts: a second window
            // is better than none.
            std::fprintf(stderr, "single instance: %s\n", error.c_str());
            return true;
        }
        auto claim = claim_single_instance(*dir, SecondLaunch{app.args(), cwd});
        if (claim.kind == InstanceClaim::Kind::HandedOver) return false;
        if (claim.kind == InstanceClaim::Kind::Failed) {
            std::fprintf(stderr, "single instance: %s\n", claim.error.c_str());
            return true;
        }
        listener_ = std::move(claim.listener);
        App* a = &app;
        Callback cb = callback_;
        listener_->start([a, cb](SecondLaunch launch) {
            a->run_on_main([a, cb, launch = std::move(launch)] {
                if (cb) cb(*a, launch.args, launch.cwd);
            });
        });
        return true;
    }

    void on_exit(App&) override {
        // No more hand-overs to an application that is going; the lock stays
        // until the plugin goes with the process, after the last work has ended.
        if (listener_) listener_->stop_accepting();
    }

private:
    Callback callback_;
    std::unique_ptr<InstanceListener> listener_;
};

}  // namespace tw::shell
