/*
 * Checks the timestamps, the log files and the escaping of outside text. The file tests share a
 * fixture that gives each of them a fresh temporary folder, and FolderApp hands that folder, or
 * none, to the logging code as the application's log folder. Results are read back from disk,
 * since shell_log reports nothing to its caller.
 */
#include "lib/shell_log.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// Only app_log_dir matters to logging here; the other overrides exist because the interface
// demands them. An empty optional stands for a log folder that cannot be determined.
class FolderApp : public AppHandle {
public:
    explicit FolderApp(std::optional<fs::path> dir) : dir_(std::move(dir)) {}
    std::string package_version() const override { return "0.4.448"; }
    std::optional<fs::path> app_log_dir() const override { return dir_; }
    void emit_to_main(const std::string&, const std::string&) override {}
    void minimize_main() override {}
    void focus_main() override {}
    void exit(int) override {}

private:
    std::optional<fs::path> dir_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(size, fill);
}

class ShellLog : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array rather than a literal pointer, because mkdtemp puts the final name into
        // it in place.
        char tmpl[] = "/tmp/tw_shell_log_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// The pairs sit one second apart on either side of a day change: 1709251199 is day 19782 plus
// 86399 seconds, and the next second starts day 19783, 1 March. The year 2000 has a 29 February
// and 2100 has none, which covers the century rule. Negative times are clamped to zero.
TEST(LogTimestamp, CalendarTable) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1970-01-01 00:00:00"},
        {-86400LL * 400, "1970-01-01 00:00:00"},
        {1709251199, "2024-02-29 23:59:59"},
        {1709251200, "2024-03-01 00:00:00"},
        {951782400, "2000-02-29 00:00:00"},
        {4107542399, "2100-02-28 23:59:59"},
        {4107542400, "2100-03-01 00:00:00"},
        {1772874301, "2026-03-07 09:05:01"},
        {253402300799, "9999-12-31 23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_timestamp(c.seconds), c.text) << c.seconds;
}

TEST_F(ShellLog, FirstLineCreatesTheFolderAndOneLine) {
    FolderApp app(root_ / "share" / "com.tarnwhistle.desktop" / "logs");
    shell_log(app, "start 0.4.448 -> https://x.test/app");
    const std::string text = read_file(root_ / "share" / "com.tarnwhistle.desktop" / "logs" / "shell.log");
    // The clock is not fixed, so only the shape of the stamp is compared. regex_match must cover
    // the whole text, so a second line would fail the test.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] start 0\.4\.448 -> https://x\.test/app\n)")))
        << text;
}

// shell_log writes the message unchanged, so "three" stands on a line without a stamp. Text from
// outside goes through escape_log_text first.
TEST_F(ShellLog, LinesAppendAndAMessageWithALineFeedStaysAsGiven) {
    FolderApp app(root_);
    shell_log(app, "one");
    shell_log(app, "two\nthree");
    const std::string text = read_file(root_ / "shell.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] one\n\[[^\]]+\] two\nthree\n)"))) << text;
}

// The size is compared before the new line is appended. A file at exactly the limit therefore
// grows past it and would be moved by the following call, while one byte more is moved at once and
// the new line starts a fresh file.
TEST_F(ShellLog, RotatesOnlyAboveTheLimit) {
    FolderApp app(root_);
    struct Case {
        std::size_t size;
        bool rotated;
    } cases[] = {{1048576, false}, {1048577, true}};
    for (const auto& c : cases) {
        fs::remove(root_ / "shell.log");
        write_file(root_ / "shell.log.1", 3, 'o');  // an older generation that a rotation replaces
        write_file(root_ / "shell.log", c.size);
        shell_log(app, "next");
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(root_ / "shell.log.1"), c.size);
            EXPECT_TRUE(std::regex_match(read_file(root_ / "shell.log"), std::regex(R"(\[[^\]]+\] next\n)")));
        } else {
            EXPECT_EQ(read_file(root_ / "shell.log.1"), "ooo");
            EXPECT_GT(fs::file_size(root_ / "shell.log"), c.size);
        }
    }
}

TEST_F(ShellLog, AFolderThatCannotBeMadeWritesNothingAndReturns) {
    write_file(root_ / "logs", 1);  // a file where the folder should be
    FolderApp blocked(root_ / "logs");
    shell_log(blocked, "lost");
    EXPECT_EQ(open_engine_log(blocked), -1);
    EXPECT_EQ(log_dir(blocked), std::nullopt);
    // The file in the folder's place keeps its single byte, so the failed calls did not touch it.
    EXPECT_EQ(read_file(root_ / "logs"), "x");
    FolderApp unresolved(std::nullopt);
    shell_log(unresolved, "lost");
    EXPECT_EQ(open_engine_log(unresolved), -1);
}

// Size plays no part for the engine log: four bytes are moved aside at the second open, and the
// empty file this leaves replaces them at the third.
TEST_F(ShellLog, EngineLogIsRotatedBeforeEveryOpen) {
    FolderApp app(root_);
    int fd = open_engine_log(app);  // nothing to rotate yet
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fs::exists(root_ / "engine.log.1"));
    ASSERT_EQ(::write(fd, "run1", 4), 4);
    ::close(fd);
    fd = open_engine_log(app);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read_file(root_ / "engine.log.1"), "run1");
    EXPECT_EQ(fs::file_size(root_ / "engine.log"), 0u);
    fd = open_engine_log(app);  // an empty log still becomes the older generation
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(fs::file_size(root_ / "engine.log.1"), 0u);
}

TEST_F(ShellLog, RotateLogForcedOrBySize) {
    rotate_log(root_ / "missing.log", false);
    rotate_log(root_ / "missing.log", true);  // a failed rename is ignored
    EXPECT_FALSE(fs::exists(root_ / "missing.log.1"));
    write_file(root_ / "small.log", 10);
    rotate_log(root_ / "small.log", false);
    EXPECT_TRUE(fs::exists(root_ / "small.log"));
    rotate_log(root_ / "small.log", true);
    EXPECT_FALSE(fs::exists(root_ / "small.log"));
    EXPECT_EQ(fs::file_size(root_ / "small.log.1"), 10u);
}

// The NUL row gives its length because a plain literal would end at that byte. The bytes of the
// accented letter pass unchanged, and so does a backslash, which means escaped text cannot be
// turned back with certainty.
TEST(ShellLogText, OutsideTextIsEscapedSoItNeverStartsALine) {
    const struct {
        std::string in, out;
    } table[] = {
        {"https://example.test/a", "https://example.test/a"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9 back\\slash", "caf\xc3\xa9 back\\slash"},
        {"", ""},
    };
    for (const auto& row : table) {
        const auto escaped = escape_log_text(row.in);
        EXPECT_EQ(escaped, row.out);
        EXPECT_EQ(escaped.find_first_of("\n\r"), std::string::npos);
    }
}

}  // namespace
}  // namespace tw::shell
