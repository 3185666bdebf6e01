/*
 * Finds the settings file, reads it as JSON and rewrites one value in it. Saving starts with the
 * same read as loading, so the other keys pass through memory into the new text, and a file that
 * does not parse stops the save. Nothing is cached between calls: a load sees what is on disk at
 * that moment.
 */
#include "main/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tw {

std::string settings_path() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative values are invalid for XDG and are ignored like an unset one.
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return {};
        base = std::string(home) + "/.config";
    }
    return base + "/Tarnwhistle/config.json";
}

SettingsRead read_settings(const std::string& path, nlohmann::json& out) {
    out = nlohmann::json::object();
    if (path.empty()) return SettingsRead::Missing;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // These errors mean that no file can be at this path, so a save may go on to create one.
        // Others, such as EACCES, may hide an existing file and so block the save.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return SettingsRead::Missing;
        return SettingsRead::Unusable;
    }
    // Opening a directory for reading can succeed on Linux and fail only at the first read.
    if (S_ISDIR(st.st_mode)) return SettingsRead::Unusable;
    std::ifstream in(path, std::ios::binary);
    if (!in) return SettingsRead::Unusable;
    // A syntax error gives a discarded value, which is_object() below turns down.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (in.bad() || !j.is_object()) return SettingsRead::Unusable;
    out = std::move(j);
    return SettingsRead::Object;
}

std::string load_video_scale(const std::string& path) {
    nlohmann::json j;
    if (read_settings(path, j) != SettingsRead::Object) return {};
    const auto it = j.find("video_scale");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool save_video_scale(const std::string& path, std::string_view scale_name) {
    if (path.empty()) return false;
    nlohmann::json j;
    if (read_settings(path, j) == SettingsRead::Unusable) return false;

    const auto cut = path.find_last_of('/');
    if (cut != std::string::npos) {
        std::string folder = path.substr(0, cut);
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        // The result is not looked at: without the folder, opening the temporary below fails and
        // the save returns false.
        std::error_code ec;
        if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    }

    j["video_scale"] = std::string(scale_name);
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes the buffered bytes out, so that a full disk shows in the check below, before the
        // rename.
        out.flush();
        if (!out) {
            out.close();
            std::remove(tmp.c_str());
            return false;
        }
    }
    // The temporary sits in the same folder, so the rename swaps the file in one step and a reader
    // finds the old text or the new, not half of it.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::string_view video_scale_name(int mode) {
    switch (mode) {
        case 1: return "fill";
        case 2: return "stretch";
        default: return "fit";
    }
}

int next_video_scale(int mode) {
    if (mode == 0) return 1;
    if (mode == 1) return 2;
    return 0;
}

int video_scale_from_name(std::string_view name) {
    if (name == "fill") return 1;
    if (name == "stretch") return 2;
    return 0;
}

}  // namespace tw
