#pragma once
// Where the installer is downloaded to: a folder of this user's own, since the
// file in it is later started. A shared temporary folder would let another user
// swap the file between the digest check and the start.
#include <filesystem>
#include <optional>
#include <string>

namespace tw::shell {

// Creates `folder` (mode 0700, missing parents too) and checks that it is a real
// folder (not a link), owned by this user and closed to everyone else. Nothing
// when it is fit, else the reason.
std::optional<std::string> prepare_private_folder(const std::filesystem::path& folder);

// A new, empty file (mode 0600) for one download, created exclusively in
// `folder` under a name of its own (`prefix` and six random characters): no
// other update, not even one of another shell of this user, writes into it or
// starts it. Nothing on success, with `file` set; else the reason.
std::optional<std::string> create_download_file(const std::filesystem::path& folder, const std::string& prefix,
                                                std::filesystem::path& file);

}  // namespace tw::shell
