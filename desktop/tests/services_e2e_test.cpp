// A page of the fake site measures relays and installs an update through the
// real shell: the relay answers reach the page, and a verified installer from
// the site starts while the shell answers the page and then ends with code 0.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/stun_responder_fake.h"
#include "shell_fixture.h"
#include "site_shell_test.h"
#include "updater/sha256_file.h"

namespace tw::shell::testing {
namespace {

using nlohmann::json;

// A file that can't be opened gives an empty string, not an error, so a caller that needs the
// content has to check for it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves out the program argument of start_on_site, so these tests run the program the base
// fixture starts by default.
class ShellServices : public SiteShellTest {
protected:
    std::unique_ptr<ShellProcess> start_shell(const std::string& page, std::map<std::string, std::string> env = {}) {
        return start_on_site(page, std::move(env));
    }
};

// Only a relay that answers may appear in the value the page gets. The request counts kept by the
// two responders then tell a relay that was asked and stayed silent from one that was never asked.
TEST_F(ShellServices, PageMeasuresTheRelaysThatAnswer) {
    tw::shell::testing::StunResponderFake near, silent;
    std::string error;
    ASSERT_TRUE(near.start({}, error)) << error;
    tw::shell::testing::StunResponderOptions quiet;
    // With no replies set, this responder still records the requests it gets.
    quiet.replies = {};
    ASSERT_TRUE(silent.start(quiet, error)) << error;

    // A relay may be given as an object or as an array of id, host and port, and both forms are
    // used here. The entry with a space in its id points at the port of the answering responder,
    // so probing it would show there as a second request.
    const json relays = json::array({json{{"id", "near"}, {"host", "127.0.0.1"}, {"port", near.port()}},
                                     json::array({"silent", "127.0.0.1", silent.port()}),
                                     json{{"id", "bad id"}, {"host", "127.0.0.1"}, {"port", near.port()}}});
    // 70000 is above 65535, the largest u16, so the whole call is refused while its arguments are
    // read, before any relay is looked at.
    const json bad = json::array({json{{"id", "x"}, {"host", "127.0.0.1"}, {"port", 70000}}});
    site_->page("/relays", R"(<!doctype html><script src="/driver.js"></script><script>
(async function () {
  await twCall('probe', 'probe_relays', { relays: )" + relays.dump() + R"( });
  await twCall('bad', 'probe_relays', { relays: )" + bad.dump() + R"( });
})();
</script>)");
    auto shell = start_shell("/relays");

    const json probe = report("probe", *shell);
    ASSERT_EQ(probe.value("ok", false), true) << probe.dump();
    // Indexing a const json needs the key to exist. twCall sends a value only with ok true, which
    // is why the check above must be fatal.
    const json& value = probe["value"];
    ASSERT_TRUE(value.is_object()) << probe.dump();
    EXPECT_EQ(value.size(), 1u) << probe.dump();
    ASSERT_TRUE(value.contains("near")) << probe.dump();
    // Only a lower bound can be checked, since the measured figure differs from run to run.
    EXPECT_GE(value["near"].get<int>(), 1);
    EXPECT_EQ(near.requests().size(), 1u);  // the relay with the bad id was never asked
    EXPECT_EQ(silent.requests().size(), 1u);

    const json refused = report("bad", *shell);
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""),
              "invalid args `relays` for command `probe_relays`: invalid value: integer `70000`, expected u16");
}

// The page first asks for an update without a digest, then for one with the right digest. The
// order matters: the accepted update ends the shell, and the page with it.
TEST_F(ShellServices, PageInstallsAVerifiedUpdateAndTheShellEndsWhileTheInstallerRunsOn) {
    const std::string installer = read_file(TW_UPDATE_MARKER_INSTALLER);
    ASSERT_FALSE(installer.empty());
    // The digest comes from the same file whose bytes the site serves, so the two agree however
    // the installer was built.
    const std::string digest = sha256_file(TW_UPDATE_MARKER_INSTALLER).hex;
    ASSERT_EQ(digest.size(), 64u);
    site_->page("/downloads/tarnwhistle-setup", installer);
    // The target is an object in the first call and an array of url and digest in the second. The
    // url is a bare path, and the log lines checked below show it completed with the site's
    // address.
    site_->page("/update", R"(<!doctype html><script src="/driver.js"></script><script>
(async function () {
  await twCall('unsigned', 'install_update', { target: { url: '/downloads/tarnwhistle-setup', sha256: null } });
  await twCall('update', 'install_update', { target: ['/downloads/tarnwhistle-setup', ')" + digest + R"('] });
})();
</script>)");
    // The marker's path reaches the installer through the shell's environment. It lies in the
    // test's folder, outside the shell's home.
    const std::string marker = folder_.path() + "/installer-ran";
    auto shell = start_shell("/update", {{"TW_UPDATE_MARKER", marker}, {"TW_UPDATE_MARKER_WAIT_PARENT", "1"}});

    const json unsigned_update = report("unsigned", *shell);
    EXPECT_EQ(unsigned_update.value("ok", false), true) << unsigned_update.dump();
    // A refused update is an ordinary answer: the call itself succeeds, and the refusal is the ok
    // false inside its value.
    EXPECT_EQ(unsigned_update["value"], json::parse(R"({"ok":false,"error":"The update has no valid SHA-256 digest"})"));

    const json update = report("update", *shell);
    EXPECT_EQ(update.value("ok", false), true) << update.dump();
    EXPECT_EQ(update["value"], json::parse(R"({"ok":true,"error":null})")) << update.dump();
    EXPECT_EQ(shell->wait_exit(), std::optional<int>(0)) << shell->stderr_text();

    // The installer reports only after its parent has gone, so the marker can appear some time
    // after wait_exit returns.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); })) << "the installer never reported";
    const std::string ran = read_file(marker);
    EXPECT_NE(ran.find("after-exit"), std::string::npos) << ran;
    EXPECT_NE(ran.find("session=own"), std::string::npos) << ran;
    EXPECT_NE(ran.find("fds=0,1,2\n"), std::string::npos) << ran;

    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_NE(log.find("install_update: The update has no valid SHA-256 digest"), std::string::npos) << log;
    EXPECT_NE(log.find("install_update: downloading " + std::string(FakeSite::kSite) + "/downloads/tarnwhistle-setup"),
              std::string::npos) << log;
    EXPECT_NE(log.find("install_update: SHA-256 checksum verified"), std::string::npos) << log;
    EXPECT_NE(log.find("install_update: installer started, closing app"), std::string::npos) << log;
}

// The player closes the window while an update downloads: the shell ends the
// download at once, removes what it had fetched, and is gone within a second.
TEST_F(ShellServices, ClosingTheWindowDuringAnUpdateEndsTheShellAtOnceWithoutAPartialFile) {
    // The site sends at most 4096 bytes every 50 ms, about 80 KiB a second, so 1 GiB would take
    // over three and a half hours. The download can't finish before the window closes.
    site_->slow_download("/downloads/slow-setup", std::size_t(1) << 30);
    // The install call is not awaited, because the page must go on to close the window while it
    // runs. Until the test registers /close-now the site answers 404, so r.ok is false and the
    // page asks again after 50 ms.
    site_->page("/update-close", R"(<!doctype html><script src="/driver.js"></script><script>
var ipc = window.__TW_IPC__;
ipc.invoke('install_update', { target: { url: '/downloads/slow-setup', sha256: ')" + std::string(64, '0') + R"(' } });
(async function () {
  for (;;) {  // the test says when
    var r = await fetch('/close-now', { cache: 'no-store' });
    if (r.ok) break;
    await new Promise(function (ok) { setTimeout(ok, 50); });
  }
  await ipc.invoke('plugin:window|close', { label: 'main' });
})();
</script>)");
    // The test times the shell's own way out; in a sanitizer build the leak
    // check that runs at exit scans the web view's whole heap first, which
    // the other shell tests check, so here it is left out.
    std::map<std::string, std::string> env;
    // Appended to the value already set, so the caller's other options stay in force.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    auto shell = start_shell("/update-close", env);
    const std::string folder = shell->home() + "/cache/tarnwhistle-update";
    // A folder that doesn't exist gives an empty list through the error code, so "not begun" and
    // "cleaned up" look alike.
    auto downloads = [&] {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
        return files;
    };
    // On failure file_size returns the largest uintmax_t, which would pass for a download under
    // way, so an error counts as 0 bytes.
    auto size = [&] {
        const auto files = downloads();
        std::error_code ec;
        const auto n = files.size() == 1 ? std::filesystem::file_size(files[0], ec) : 0;
        return ec ? std::uintmax_t(0) : n;
    };
    // Closing is allowed only once bytes are on the disk; otherwise there would be no partial file
    // to remove.
    ASSERT_TRUE(wait_until([&] { return size() > 0; })) << "the download never began\n" << shell->stderr_text();

    site_->page("/close-now", "close");
    // Hidden windows count too, so a window that was merely unmapped is not taken for a closed
    // one.
    ASSERT_TRUE(wait_until([&] { return shell->windows("Tarnwhistle", false).empty(); })) << "the window stayed: the shell did not end";
    // The second is counted from the window's disappearance, not from the page's request. The exit
    // code itself is checked in ShellProcess's destructor.
    EXPECT_TRUE(shell->wait_exit(1000).has_value()) << "the shell still ran 1 s after its window had closed";
    EXPECT_TRUE(downloads().empty()) << "the partial download was left behind";
    const std::string log = read_file(shell->log_dir() + "/shell.log");
    EXPECT_NE(log.find("install_update: The update was stopped: the app is closing"), std::string::npos) << log;
}

}  // namespace
}  // namespace tw::shell::testing
