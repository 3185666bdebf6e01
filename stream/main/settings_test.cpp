/*
 * Runs the settings functions against real files and real environment variables. The fixture gives
 * each of its tests a fresh temporary folder and a path inside it; a test plants a file there,
 * calls the load or save under test, then compares the raw bytes left on disk. The plain tests at
 * the end need no folder: they check the mode tables and the path lookup, with a guard object
 * putting the environment back.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tw {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tw_settings_XXXXXX";
        root_ = mkdtemp(tmpl);
        // The two folders in between are not created here, so a test starts without a file and its
        // first save has to make them.
        path_ = (root_ / "cfg" / "Tarnwhistle" / "config.json").string();
    }
    void TearDown() override {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const std::string& text) {
        fs::create_directories(fs::path(path_).parent_path());
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // next call reads it.
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    std::string path_;
};

TEST_F(SettingsTest, NoFileStartsFitAndFirstSaveCreatesFolderAndFile) {
    nlohmann::json j;
    EXPECT_EQ(read_settings(path_, j), SettingsRead::Missing);
    EXPECT_TRUE(j.is_object() && j.empty());
    EXPECT_EQ(load_video_scale(path_), "");
    EXPECT_EQ(video_scale_name(video_scale_from_name(load_video_scale(path_))), "fit");

    ASSERT_TRUE(save_video_scale(path_, "fill"));
    // Pins the exact layout: two spaces of indent and no newline at the end.
    EXPECT_EQ(contents(), "{\n  \"video_scale\": \"fill\"\n}");
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    EXPECT_EQ(load_video_scale(path_), "fill");
    EXPECT_EQ(read_settings(path_, j), SettingsRead::Object);
}

// nlohmann::json keeps object keys in a sorted map, so the order in the input is lost: "Alpha"
// comes first because 'A' (0x41) is below 'b' (0x62). The "ü" stays as it is because the dump does
// not escape to ASCII.
TEST_F(SettingsTest, OtherKeysSurviveInByteOrder) {
    write(R"({"zeta":[1,2],"Alpha":{"x":true},"video_scale":"fit","beta":"ü"})");
    ASSERT_TRUE(save_video_scale(path_, "stretch"));
    EXPECT_EQ(contents(),
              "{\n  \"Alpha\": {\n    \"x\": true\n  },\n  \"beta\": \"ü\",\n  \"video_scale\": "
              "\"stretch\",\n  \"zeta\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(load_video_scale(path_), "stretch");
}

TEST_F(SettingsTest, UnusableFilesAreNeverOverwritten) {
    // "null" and "42" are valid JSON but not objects. The last text starts with a complete object,
    // yet the parser insists on the end of input after it and refuses the whole.
    for (const std::string bad : {"[1,2]", "\"fill\"", "{\"video_scale\":", "", "null", "42",
                                  "{\"a\":1} trailing"}) {
        SCOPED_TRACE(bad);
        write(bad);
        nlohmann::json j;
        EXPECT_EQ(read_settings(path_, j), SettingsRead::Unusable);
        EXPECT_TRUE(j.is_object() && j.empty());
        EXPECT_EQ(load_video_scale(path_), "");
        EXPECT_FALSE(save_video_scale(path_, "fill"));
        EXPECT_EQ(contents(), bad);
        EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    }
}

TEST_F(SettingsTest, FolderInPlaceOfFileIsUnusable) {
    // Makes config.json itself a directory.
    fs::create_directories(path_);
    nlohmann::json j;
    EXPECT_EQ(read_settings(path_, j), SettingsRead::Unusable);
    EXPECT_FALSE(save_video_scale(path_, "fill"));
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SettingsTest, PathThroughAFileIsMissing) {
    // A parent that is a file: "path not found" kind.
    write("{}");
    // stat() fails with ENOTDIR here. That counts as Missing, so the save gets past its read and
    // fails only when it opens the temporary.
    const std::string below = path_ + "/config.json";
    nlohmann::json j;
    EXPECT_EQ(read_settings(below, j), SettingsRead::Missing);
    EXPECT_FALSE(save_video_scale(below, "fill"));  // the folder cannot be made
}

TEST_F(SettingsTest, FailedWriteLeavesOldFileAndNoTemporary) {
    write(R"({"video_scale":"fill"})");
    // A directory holds the temporary's name, so the save returns before the rename and the old
    // file is not touched.
    fs::create_directories(path_ + ".tmp");  // the temporary cannot be opened
    EXPECT_FALSE(save_video_scale(path_, "stretch"));
    EXPECT_EQ(contents(), R"({"video_scale":"fill"})");
}

TEST_F(SettingsTest, WrongValueTypesStartAsFit) {
    // Keys and names are compared with case: "FILL" loads but maps to 0, and "Video_Scale" is not
    // found. The number and the null are not strings, so they load as empty text.
    for (const std::string text : {R"({"video_scale":"FILL"})", R"({"video_scale":1})",
                                   R"({"video_scale":null})", R"({"Video_Scale":"fill"})"}) {
        SCOPED_TRACE(text);
        write(text);
        EXPECT_EQ(video_scale_from_name(load_video_scale(path_)), 0);
    }
    // Loading does not check the name; unknown text is passed on and becomes 0 only in
    // video_scale_from_name.
    write(R"({"video_scale":"FILL"})");
    EXPECT_EQ(load_video_scale(path_), "FILL");
}

TEST_F(SettingsTest, EmptyPathReadsNothingAndWritesNothing) {
    nlohmann::json j;
    EXPECT_EQ(read_settings("", j), SettingsRead::Missing);
    EXPECT_EQ(load_video_scale(""), "");
    EXPECT_FALSE(save_video_scale("", "fill"));
}

// Modes outside 0 to 2 count as fit when named, and 7 steps to 0, so a stray value gets back into
// the cycle.
TEST(Settings, ScaleNamesAndCycle) {
    EXPECT_EQ(video_scale_name(0), "fit");
    EXPECT_EQ(video_scale_name(1), "fill");
    EXPECT_EQ(video_scale_name(2), "stretch");
    EXPECT_EQ(video_scale_name(3), "fit");
    EXPECT_EQ(video_scale_name(-1), "fit");
    EXPECT_EQ(next_video_scale(0), 1);
    EXPECT_EQ(next_video_scale(1), 2);
    EXPECT_EQ(next_video_scale(2), 0);
    EXPECT_EQ(next_video_scale(7), 0);
    EXPECT_EQ(video_scale_from_name("fit"), 0);
    EXPECT_EQ(video_scale_from_name("fill"), 1);
    EXPECT_EQ(video_scale_from_name("stretch"), 2);
    EXPECT_EQ(video_scale_from_name(""), 0);
    EXPECT_EQ(video_scale_from_name("Stretch"), 0);
}

// Restores one environment variable after the test.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        // Copies the text, because a later setenv or unsetenv may invalidate the pointer from
        // getenv.
        if (const char* v = getenv(name)) old_ = v;
    }
    ~EnvVar() {
        // An empty optional means the variable was unset, which is kept apart from set but empty.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // nullptr removes the variable, while "" leaves it set with no text; the path test needs both.
    void set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Settings, PathFromEnvironment) {
    EnvVar xdg("XDG_CONFIG_HOME");
    EnvVar home("HOME");
    xdg.set("/x/cfg");
    home.set("/home/p");
    EXPECT_EQ(settings_path(), "/x/cfg/Tarnwhistle/config.json");
    xdg.set("");
    EXPECT_EQ(settings_path(), "/home/p/.config/Tarnwhistle/config.json");
    xdg.set("relative/cfg");
    EXPECT_EQ(settings_path(), "/home/p/.config/Tarnwhistle/config.json");
    xdg.set(nullptr);
    EXPECT_EQ(settings_path(), "/home/p/.config/Tarnwhistle/config.json");
    home.set(nullptr);
    EXPECT_EQ(settings_path(), "");
    home.set("");
    EXPECT_EQ(settings_path(), "");
}

}  // namespace
}  // namespace tw
