#pragma once
// The common start of a window test on the fake site: the certificate, an X
// display with openbox and the site, each checked before the test body runs;
// the shell's test build started on them; a page's report read back with the
// shell's standard error when it never comes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell_fixture.h"
#include "tests/support/need.h"

namespace tw::shell::testing {

class SiteShellTest : public ::testing::Test {
protected:
    void SetUp() override;

    // `program` as for ShellProcess: "" for the shell's test build.
    std::unique_ptr<ShellProcess> start(ShellOptions options, const std::string& program = "");
    // Starts on a page of the site, with `env` added.
    std::unique_ptr<ShellProcess> start_on_site(const std::string& page, std::map<std::string, std::string> env = {},
                                                const std::string& program = "");
    nlohmann::json report(const std::string& name, const ShellProcess& shell);

    TempFolder folder_;
    std::unique_ptr<TestCertificate> cert_;
    std::unique_ptr<XDisplay> display_;
    std::unique_ptr<FakeSite> site_;
};

}  // namespace tw::shell::testing
