/*
 * Prepares a folder private to this user and reserves uniquely named files in it.
 * prepare_private_folder is meant to succeed first, as create_download_file does not repeat its
 * checks. Both report failure as text for the user.
 */
#include "updater/download_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tw::shell {

std::optional<std::string> prepare_private_folder(const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return "Update folder is unknown: no cache folder for this user";
    std::error_code ignored;
    // A failure here is not lost: the mkdir below then fails as well and gives the reason.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // EEXIST says only that something has this name, so the checks below decide whether it is
    // usable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "Cannot create update folder " + folder.string() + ": " + std::strerror(errno);
    }
    struct stat st {};
    // lstat does not follow a final link, so a link to a folder fails the folder test.
    if (::lstat(folder.c_str(), &st) != 0) {
        return "Cannot read update folder " + folder.string() + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "Update folder " + folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return "Update folder " + folder.string() + " belongs to another user";
    // Any group or other bit disqualifies: 0755 leaves 055 and is refused, 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "Update folder " + folder.string() + " is open to other users (mode " + mode + ")";
    }
    return std::nullopt;
}

std::optional<std::string> create_download_file(const std::filesystem::path& folder, const std::string& prefix,
                                                std::filesystem::path& file) {
    // mkostemp overwrites the six X in place, so name holds the real path afterwards.
    std::string name = (folder / (prefix + "XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL: never an existing file or link
    if (fd < 0) return "Cannot create a file in update folder " + folder.string() + ": " + std::strerror(errno);
    ::close(fd);
    file = name;
    return std::nullopt;
}

}  // namespace tw::shell
