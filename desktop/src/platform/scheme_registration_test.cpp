#include "platform/scheme_registration.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_engine_folder.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

TEST(SchemeRegistration, DesktopEntryNamesAPlainProgramBareAndQuotesAnyOther) {
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/tarnwhistle-desktop", "Exec=/usr/bin/tarnwhistle-desktop %u"},
        {"/opt/tw_1.2-b+c,d@e/tarnwhistle-desktop", "Exec=/opt/tw_1.2-b+c,d@e/tarnwhistle-desktop %u"},
        {"/opt/~tw/t", R"(Exec="/opt/~tw/t" %u)"},
        {"/opt/tw*/t", R"(Exec="/opt/tw*/t" %u)"},
        {"/opt/My Games/tw", R"(Exec="/opt/My Games/tw" %u)"},
        {"/opt/a\"b$c`d\\e/tw", R"(Exec="/opt/a\\"b\\$c\\`d\\\\e/tw" %u)"},
        {"/opt/100%/tw", R"(Exec="/opt/100%%/tw" %u)"},
    };
    for (const auto& c : cases) {
        auto e = scheme_handler_desktop_entry(c.program, {"tarnwhistle"});
        ASSERT_TRUE(e) << c.program;
        EXPECT_NE(e->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *e;
        EXPECT_NE(e->find("\nMimeType=x-scheme-handler/tarnwhistle;\n"), std::string::npos) << *e;
        EXPECT_EQ(e->rfind("[Desktop Entry]\n", 0), 0u);
    }
    EXPECT_FALSE(scheme_handler_desktop_entry("/opt/a\nExec=/bin/evil/tw", {"tarnwhistle"}));
    EXPECT_FALSE(scheme_handler_desktop_entry("", {"tarnwhistle"}));
}

// Runs a program with arguments and returns its exit status.
int run(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SchemeRegistration, GioOpensALinkWithTheRegisteredProgram) {
    char tmpl[] = "/tmp/tw-xdg-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    // GIO reads these once per process, at its first use: set them first.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "X-Tarnwhistle-Test", 1);

    // A stand-in program in a folder whose name needs quoting records its arguments.
    const fs::path bin = home / "my $games";
    fs::create_directories(bin);
    const fs::path program = bin / "tarnwhistle-desktop";
    const fs::path out = home / "argv";
    {
        std::ofstream s(program);
        s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '" << out.string()
          << ".tmp' '" << out.string() << "'\n";
    }
    ::chmod(program.c_str(), 0755);

    auto error = register_scheme_handler(program, {"tarnwhistle"});
    ASSERT_FALSE(error) << *error;
    const fs::path desktop = home / "data/applications" / kSchemeHandlerDesktopFile;
    ASSERT_TRUE(fs::exists(desktop));
    EXPECT_NE(test::read_whole_file(home / "config/mimeapps.list").find(std::string("x-scheme-handler/tarnwhistle=") +
                                                           kSchemeHandlerDesktopFile),
              std::string::npos)
        << test::read_whole_file(home / "config/mimeapps.list");

    // Registering again at the next start replaces the file, not duplicates it.
    ASSERT_FALSE(register_scheme_handler(program, {"tarnwhistle"}));

    // The folder's name needs quotes: the Exec line names a link to the program instead.
    const fs::path program_link = home / "data/tarnwhistle/tarnwhistle-desktop";
    EXPECT_NE(test::read_whole_file(desktop).find("\nExec=" + program_link.string() + " %u\n"), std::string::npos)
        << test::read_whole_file(desktop);
    EXPECT_EQ(fs::read_symlink(program_link), program);

    // Both GIO and xdg-open without a desktop environment (it then runs the
    // Exec line itself) hand the link to the program as its one argument.
    const std::string link = "tarnwhistle://session?host=10.0.0.2&token=abc%20def";
    struct Opener {
        const char* name;
        std::vector<std::string> command;
    } openers[] = {
        {"gio", {"gio", "open", link}},
        // X-Generic: the generic way, without probing for a desktop; its display is not opened.
        {"xdg-open", {"env", "-u", "DESKTOP_SESSION", "-u", "BROWSER", "XDG_CURRENT_DESKTOP=X-Generic", "DISPLAY=:99",
                      "xdg-open", link}},
    };
    for (const auto& opener : openers) {
        SCOPED_TRACE(opener.name);
        fs::remove(out);
        ASSERT_EQ(run(opener.command), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(out) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(test::read_whole_file(out), "1\n" + link + "\n");
    }
    fs::remove_all(home);
}

}  // namespace
}  // namespace tw::shell
