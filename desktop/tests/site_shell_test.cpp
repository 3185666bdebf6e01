/*
 * Prepares the surroundings the shell tests share and starts shells in them. SetUp() makes the
 * certificate, the display and the fake site, and must succeed before the other methods run, since
 * they dereference these. A test then gets a shell from start() or start_on_site(), and report()
 * waits for a named report to reach the site.
 */
#include "site_shell_test.h"

#include <utility>

namespace tw::shell::testing {

void SiteShellTest::SetUp() {
    // The site's fixed ports would clash between tests running at once.
    TW_NEED(in_private_network(), "user and network namespaces (unshare(CLONE_NEWUSER | CLONE_NEWNET) was refused)");
    TW_NEED_PROGRAM("Xvfb", "the X server the window tests run on");
    TW_NEED_PROGRAM("openbox", "the window manager of the window tests");
    TW_NEED_PROGRAM("xdotool", "finds and drives the shell's window");
    // The certificate comes first because the site and each shell are built with it. A failed
    // ASSERT leaves SetUp() at once, so the later members stay unset.
    cert_ = std::make_unique<TestCertificate>(folder_.path());
    ASSERT_TRUE(cert_->ok()) << "openssl could not make the test certificate";
    display_ = std::make_unique<XDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb with openbox did not start\n" << display_->diagnostics();
    site_ = std::make_unique<FakeSite>(*cert_);
    ASSERT_TRUE(site_->ok()) << "the fake site did not start";
}

std::unique_ptr<ShellProcess> SiteShellTest::start(ShellOptions options, const std::string& program) {
    auto shell = std::make_unique<ShellProcess>(*display_, *cert_, std::move(options), program);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The shell is
    // returned even if it did not start.
    EXPECT_TRUE(shell->started());
    return shell;
}

std::unique_ptr<ShellProcess> SiteShellTest::start_on_site(const std::string& page,
                                                           std::map<std::string, std::string> env,
                                                           const std::string& program) {
    ShellOptions o;
    o.first_page = std::string(FakeSite::kSite) + page;
    o.env = std::move(env);
    return start(std::move(o), program);
}

// A missing report marks the test failed, with the shell's stderr as a clue, and yields a null
// JSON value so the caller can go on.
nlohmann::json SiteShellTest::report(const std::string& name, const ShellProcess& shell) {
    auto r = site_->wait_report(name);
    EXPECT_TRUE(r.has_value()) << "no report " << name << "; shell stderr:\n" << shell.stderr_text();
    return r ? r->json() : nlohmann::json();
}

}  // namespace tw::shell::testing
