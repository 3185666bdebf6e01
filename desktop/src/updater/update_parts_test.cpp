#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include "platform/user_folders.h"
#include "tests/support/need.h"

#include "updater/download_folder.h"
#include "updater/sha256_file.h"
#include "updater/update_target.h"
#include "updater/update_url.h"

namespace tw::shell {
namespace {

using nlohmann::json;

TEST(UpdateTargetFromJson, ObjectsArraysAndTheReadersErrors) {
    struct Case {
        const char* text;
        const char* error;
        const char* url = "";
        std::optional<std::string> sha256 = std::nullopt;
    } cases[] = {
        {R"({"url":"https://x/a","sha256":"ab"})", nullptr, "https://x/a", "ab"},
        {R"({"url":"/downloads/a","sha256":null,"size":5})", nullptr, "/downloads/a"},
        {R"({"url":"/a"})", nullptr, "/a"},
        {R"(["/a","cd"])", nullptr, "/a", "cd"},
        {R"(["/a",null])", nullptr, "/a"},
        {R"({"sha256":"ab"})", "missing field `url`"},
        {R"({"url":5})", "invalid type: integer `5`, expected a string"},
        {R"({"url":"/a","sha256":12})", "invalid type: integer `12`, expected a string"},
        {R"(["/a"])", "invalid length 1, expected struct UpdateTarget with 2 elements"},
        {R"([])", "invalid length 0, expected struct UpdateTarget with 2 elements"},
        {R"(["/a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"("/a")", "invalid type: string \"/a\", expected struct UpdateTarget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UpdateTarget t;
        const auto error = update_target_from_json(json::parse(c.text), t);
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, c.error);
        } else {
            ASSERT_FALSE(error) << *error;
            EXPECT_EQ(t.url, c.url);
            EXPECT_EQ(t.sha256, c.sha256);
        }
    }
    UpdateTarget t;
    const auto missing = read_update_target(json::object(), t);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->key, "target");
    EXPECT_EQ(missing->reader_text, "command install_update missing required key target");
}

TEST(InstallResultJson, ErrorIsAlwaysPresent) {
    EXPECT_EQ(install_result_json({true, std::nullopt}).dump(), R"({"ok":true,"error":null})");
    EXPECT_EQ(install_result_json({false, "x"}).dump(), R"({"ok":false,"error":"x"})");
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tw-update-parts-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(VerifySha256, CaseBlanksMismatchAndUnreadableFiles) {
    TempDir dir;
    const auto file = dir.path() / "f";
    std::ofstream(file) << "abc";
    // FIPS 180-2 appendix B.1
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = abc;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(sha256_file(file).hex, abc);
    EXPECT_TRUE(verify_sha256(file, abc).match);
    EXPECT_TRUE(verify_sha256(file, upper).match);
    EXPECT_TRUE(verify_sha256(file, " " + abc + "\n").match);
    EXPECT_FALSE(verify_sha256(file, abc.substr(0, 63) + "0").match);
    EXPECT_FALSE(verify_sha256(file, abc.substr(0, 63)).match);
    const DigestCheck missing = verify_sha256(dir.path() / "none", abc);
    EXPECT_FALSE(missing.match);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error, "Cannot open file for hashing: No such file or directory");
    const DigestCheck folder = verify_sha256(dir.path(), abc);
    ASSERT_TRUE(folder.error);
    EXPECT_EQ(folder.error->rfind("Hashing failed: ", 0), 0u) << *folder.error;

    // The checked file is closed to writers; one reached through a link, or that
    // has a second name another process could write through, is not checked.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    const auto linked = dir.path() / "linked";
    std::filesystem::create_symlink(file, linked);
    const DigestCheck through_link = verify_sha256(linked, abc);
    ASSERT_TRUE(through_link.error);
    EXPECT_EQ(through_link.error->rfind("Cannot open file for hashing: ", 0), 0u) << *through_link.error;
    const auto second_name = dir.path() / "second";
    std::ofstream(second_name) << "abc";
    std::filesystem::create_hard_link(second_name, dir.path() / "third");
    const DigestCheck shared = verify_sha256(second_name, abc);
    EXPECT_FALSE(shared.match);
    EXPECT_EQ(shared.error, "Hashing failed: the file has another name too");
}

TEST(IsSha256Hex, OnlySixtyFourHexDigits) {
    const std::string ok(64, 'a');
    EXPECT_TRUE(is_sha256_hex(ok));
    EXPECT_TRUE(is_sha256_hex(std::string(64, 'F')));
    EXPECT_FALSE(is_sha256_hex(""));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
    EXPECT_EQ(trim_blank(" \t" + ok + "\r\n"), ok);
}

TEST(UpdateUrl, ResolveCheckAndMirror) {
    EXPECT_EQ(resolve_update_url("/downloads/s", "https://site.test"), "https://site.test/downloads/s");
    EXPECT_EQ(resolve_update_url("https://a.test/s", "https://site.test"), "https://a.test/s");
    EXPECT_EQ(resolve_update_url("", "https://site.test"), "");

    for (const char* good : {"https://a.test/s", "http://127.0.0.1:8080/x?y=1", "HTTPS://A.test/"}) {
        EXPECT_TRUE(is_web_url(good)) << good;
    }
    for (const char* bad : {"", "ftp://a.test/s", "file:///etc/passwd", "a.test/s", "//a.test/s", "https://",
                            "javascript:alert(1)", "https://a.test/a b", "https://a.test/\n"}) {
        EXPECT_FALSE(is_web_url(bad)) << bad;
    }

    const std::string site = "https://site.test", mirror = "https://mirror.test:8443";
    EXPECT_EQ(mirror_url("https://site.test/d/s?x", site, mirror), "https://mirror.test:8443/d/s?x");
    EXPECT_EQ(mirror_url("https://mirror.test:8443/d/s", site, mirror), "https://site.test/d/s");
    EXPECT_EQ(mirror_url("https://site.test.evil/d", site, mirror), std::nullopt);
    EXPECT_EQ(mirror_url("https://site.test", site, mirror), std::nullopt);
    EXPECT_EQ(mirror_url("https://other.test/d", site, mirror), std::nullopt);
}

TEST(PreparePrivateFolder, CreatesPrivateAndRefusesSharedForeignOrLinked) {
    TempDir dir;
    const auto fresh = dir.path() / "cache" / "tarnwhistle-update";
    ASSERT_FALSE(prepare_private_folder(fresh)) << *prepare_private_folder(fresh);
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(prepare_private_folder(fresh));  // again: it exists and is fit

    const auto open_folder = dir.path() / "open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
    auto refusal = prepare_private_folder(open_folder);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("open to other users (mode 0755)"), std::string::npos) << *refusal;

    const auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(fresh, link);
    refusal = prepare_private_folder(link);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("is not a folder"), std::string::npos) << *refusal;

    EXPECT_TRUE(prepare_private_folder("relative/folder"));

    TW_NEED(tw::test::can_give_files_away(), "the right to give a folder to another user (root outside a user namespace)");
    const auto foreign = dir.path() / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refusal = prepare_private_folder(foreign);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("belongs to another user"), std::string::npos) << *refusal;
}

TEST(UserCacheDir, FollowsXdgCacheHomeWhenAbsolute) {
    const char* old_xdg = std::getenv("XDG_CACHE_HOME");
    const std::string saved = old_xdg ? old_xdg : "";
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg-cache-test", 1);
    EXPECT_EQ(user_cache_dir(), "/var/tmp/xdg-cache-test");
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", "/home/player", 1);
    EXPECT_EQ(user_cache_dir(), "/home/player/.cache");
    if (old_xdg) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tw::shell
