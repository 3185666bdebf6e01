#pragma once
// The engine's settings file, $XDG_CONFIG_HOME/Tarnwhistle/config.json
// (default ~/.config): one JSON object of which the engine reads and writes only
// "video_scale"; every other key survives a rewrite.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

enum class SettingsRead : int {
    Missing = 0,   // no path, or no file there
    Object = 1,    // a JSON object was read
    Unusable = 2,  // there is something, but it cannot be read or is not a JSON object
};

// Empty when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
std::string settings_path();

// `out` is the object read, or an empty object unless the result is Object.
SettingsRead read_settings(const std::string& path, nlohmann::json& out);

// The "video_scale" string of the file, else empty text.
std::string load_video_scale(const std::string& path);

// Sets "video_scale" and replaces the file through a temporary one; false when
// nothing was written (an unusable file is never overwritten).
bool save_video_scale(const std::string& path, std::string_view scale_name);

// Picture scale modes: 0 fit, 1 fill, 2 stretch.
std::string_view video_scale_name(int mode);      // 1 "fill", 2 "stretch", else "fit"
int next_video_scale(int mode);                   // fit -> fill -> stretch -> fit
int video_scale_from_name(std::string_view name); // "fill" 1, "stretch" 2, else 0

}  // namespace tw
