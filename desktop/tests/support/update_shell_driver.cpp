// A process that plays the shell for one update: it runs the updater as the page
// command would, writes the answer on standard output, and lets the updater end
// it. Arguments: cache folder, log folder, CA file, site origin, url, sha256.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/logged_app.h"
#include "updater/updater.h"

namespace {

class DriverApp : public tw::shell::testing::LoggedApp {
public:
    using LoggedApp::LoggedApp;
    void exit(int code) override {
        std::fflush(stdout);
        ::_exit(code);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    static DriverApp app(argv[2]);
    tw::shell::UpdaterSettings settings;
    settings.cache_dir = argv[1];
    settings.download.ca_file = argv[3];
    settings.site_origin = argv[4];
    tw::shell::CommandBodies bodies;
    tw::shell::register_update_commands(bodies, app, settings);
    const nlohmann::json args = {{"target", {{"url", argv[5]}, {"sha256", argv[6]}}}};
    const tw::shell::BodyAnswer answer = bodies.install_update(args);
    std::printf("%s\n", answer.value.dump().c_str());
    std::fflush(stdout);
    // The updater ends the process; a process still here after a minute failed.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 9;
}
