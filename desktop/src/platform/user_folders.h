#pragma once
// Folders of the user the shell runs as.
#include <filesystem>

namespace tw::shell {

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// $HOME/.cache (the home folder from the password database when HOME is not
// an absolute path); empty when none is known.
std::filesystem::path user_cache_dir();

}  // namespace tw::shell
