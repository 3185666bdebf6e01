#pragma once
// The deep-link plugin: takes the application's link schemes when the
// application is built. The same DeepLinks object is the application's managed
// state, so the setup hook registers the schemes and subscribes through it and
// a second launch's arguments reach it.
#include <memory>

#include "platform/deep_link.h"
#include "platform/web_app.h"

namespace tw::shell {

class DeepLinkPlugin : public Plugin {
public:
    explicit DeepLinkPlugin(std::shared_ptr<DeepLinks> links) : links_(std::move(links)) {}
    std::string name() const override { return "deep-link"; }
    bool on_build(App& app) override {
        links_->set_schemes(app.context().deep_link_schemes);
        return true;
    }

private:
    std::shared_ptr<DeepLinks> links_;
};

}  // namespace tw::shell
