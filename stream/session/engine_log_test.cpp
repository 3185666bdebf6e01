/*
 * Builds the real default logger in a throwaway working folder, then looks for its lines in the
 * log ring and in the file. The log file's name is relative, so InTempDir has to be constructed
 * before init_engine_logging. The ring outlives a single test, so the tests search for texts of
 * their own.
 */
#include "session/engine_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "session/log_ring.h"
#include "session/ring_sink.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Runs the body with the working folder in a fresh temporary folder.
class InTempDir {
public:
    InTempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tw_log_XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~InTempDir() {
        // Drops the registry's hold on the logger so that its file can close before the folder
        // goes. No default logger is left afterwards, so each test has to initialise logging
        // itself.
        spdlog::drop_all();
        fs::current_path(old_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path old_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ring_has(const std::string& needle, std::string* found = nullptr) {
    for (const auto& line : log_ring().snapshot().tail) {
        if (line.find(needle) != std::string::npos) {
            if (found) *found = line;
            return true;
        }
    }
    return false;
}

TEST(EngineLog, LoggerSinksLevelAndPattern) {
    InTempDir tmp;
    init_engine_logging();
    auto logger = spdlog::default_logger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->name(), "launcher");
    EXPECT_EQ(logger->level(), spdlog::level::info);
    EXPECT_EQ(logger->flush_level(), spdlog::level::debug);
    // Console, file and ring.
    ASSERT_EQ(logger->sinks().size(), 3u);

    install_ring_sink();  // a second ring sink is never added
    EXPECT_EQ(logger->sinks().size(), 3u);

    spdlog::info("Test: ring and file line {}", 42);
    spdlog::debug("Test: debug line is dropped");

    std::string line;
    ASSERT_TRUE(ring_has("Test: ring and file line 42", &line));
    const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[\d+\] Test: ring and file line 42)");
    // regex_match must cover the entire line, so this also shows that no colour codes and no line
    // end reach the ring.
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_FALSE(ring_has("Test: debug line is dropped"));

    // Flushed at once, so the file has it while the logger lives.
    const std::string file = read_file(tmp.dir() / "launcher.log");
    EXPECT_NE(file.find("] [info] ["), std::string::npos);
    EXPECT_NE(file.find("Test: ring and file line 42\n"), std::string::npos);
    EXPECT_EQ(file.find("debug line"), std::string::npos);
}

TEST(EngineLog, UnopenableLogFileKeepsConsoleAndRing) {
    InTempDir tmp;
    // A folder in the file's place makes the opening fail even for a user whom read-only
    // permissions would not stop.
    fs::create_directory(tmp.dir() / "launcher.log");  // a folder where the file should be
    init_engine_logging();
    auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->sinks().size(), 2u);
    spdlog::info("Test: still logging");
    EXPECT_TRUE(ring_has("Test: still logging"));
    EXPECT_TRUE(ring_has("Launcher: launcher.log not opened"));
}

TEST(EngineLog, RingSinkStripsLineEndsAndFollowsPatternChanges) {
    InTempDir tmp;
    init_engine_logging();
    spdlog::set_pattern("%v|");
    spdlog::warn("Test: custom pattern");
    EXPECT_TRUE(ring_has("Test: custom pattern|"));
    std::string line;
    ASSERT_TRUE(ring_has("Test: custom pattern|", &line));
    // Exact equality shows that the line end spdlog adds after the pattern is gone.
    EXPECT_EQ(line, "Test: custom pattern|");
    spdlog::set_pattern("%v");
    // The message's own line ends come before the one the formatter adds, and all of them must be
    // stripped.
    spdlog::info("Test: trailing newlines\r\n\n");
    ASSERT_TRUE(ring_has("Test: trailing newlines", &line));
    EXPECT_EQ(line, "Test: trailing newlines");
}

}  // namespace
}  // namespace tw
