#include "platform/scheme_registration.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace tw::shell {
namespace {

// One Exec argument: quoted, with the characters the desktop-entry format
// reserves inside quotes escaped; then the string-value escape of backslashes,
// and "%" doubled so it is no field code.
std::string exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

bool write_file_atomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = std::string("open: ") + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += std::size_t(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("rename: ") + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A program in such a path stands bare in an Exec line, and also runs where
// xdg-open has no desktop environment to ask and runs the line itself: it
// takes the first blank-separated word as the program, without reading quotes
// or escapes.
bool bare_exec_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
        if (!plain) return false;
    }
    return true;
}

// Points `link` at `program`, replacing what was there in one step.
bool point_link_at(const std::filesystem::path& link, const std::filesystem::path& program) {
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    if (ec) return false;
    std::filesystem::path tmp = link;
    tmp += ".tmp";
    std::filesystem::remove(tmp, ec);
    std::filesystem::create_symlink(program, tmp, ec);
    if (ec) return false;
    std::filesystem::rename(tmp, link, ec);
    if (ec) std::filesystem::remove(tmp, ec);
    return !ec;
}

}  // namespace

std::optional<std::filesystem::path> scheme_handler_program_link() {
    auto apps = user_applications_dir();
    if (!apps) return std::nullopt;
    return apps->parent_path() / "tarnwhistle" / "tarnwhistle-desktop";
}

std::optional<std::string> scheme_handler_desktop_entry(const std::filesystem::path& program,
                                                        const std::vector<std::string>& schemes) {
    const std::string p = program.string();
    if (p.empty() || p.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    std::string types;
    for (const auto& s : schemes) types += "x-scheme-handler/" + s + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwhistle\n"
           "Comment=Opens Tarnwhistle session links\n"
           "Exec=" + (bare_exec_path(p) ? p : exec_argument(p)) + " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" + types + "\n";
}

std::optional<std::filesystem::path> user_applications_dir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::filesystem::path(data) / "applications";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local/share/applications";
    return std::nullopt;
}

std::optional<std::string> register_scheme_handler(const std::filesystem::path& program,
                                                   const std::vector<std::string>& schemes) {
    // A path that cannot stand bare is reached through a link that can (when
    // the user's own folders allow one); else it is quoted, which GIO runs and
    // xdg-open without a desktop environment does not.
    std::filesystem::path in_exec = program;
    if (!bare_exec_path(program.string())) {
        auto link = scheme_handler_program_link();
        if (link && bare_exec_path(link->string()) && point_link_at(*link, program)) in_exec = *link;
    }
    auto entry = scheme_handler_desktop_entry(in_exec, schemes);
    if (!entry) return std::string("the program path cannot be written in a desktop file");
    auto apps = user_applications_dir();
    if (!apps) return std::string("no user data folder (XDG_DATA_HOME and HOME unset)");
    std::error_code ec;
    std::filesystem::create_directories(*apps, ec);
    if (ec) return "create " + apps->string() + ": " + ec.message();
    const auto path = *apps / kSchemeHandlerDesktopFile;
    std::string error;
    if (!write_file_atomically(path, *entry, error)) return path.string() + ": " + error;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return path.string() + ": not a valid desktop file";
    std::optional<std::string> failure;
    for (const auto& s : schemes) {
        GError* gerr = nullptr;
        const std::string type = "x-scheme-handler/" + s;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &gerr)) {
            failure = gerr ? gerr->message : "unknown error";
            if (gerr) g_error_free(gerr);
            break;
        }
    }
    g_object_unref(info);
    return failure;
}

}  // namespace tw::shell
