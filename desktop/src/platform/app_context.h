#pragma once
// The application context compiled into the shell: identity, version, the content
// security policy, the embedded pages with their inline-script digests, the
// deep-link schemes and the page permissions. Built once at start, read-only after.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tw::shell {

// One embedded page file, Brotli-compressed at build time.
struct EmbeddedAsset {
    std::string path;  // "/index.html"
    std::string mime;  // "text/html"
    const unsigned char* brotli = nullptr;
    std::size_t brotli_size = 0;
    std::size_t size = 0;  // decompressed
    // For HTML files: "'sha256-<base64>'" of each inline script, in page order.
    std::vector<std::string> script_hashes;
};

// Where a grant admits a call: the shell's own pages, or a remote URL pattern
// "https://host[:port]/*" (scheme https, exactly that host and port, any path).
struct Grant {
    enum class Context { Local, Remote };
    std::string window;  // window label pattern ("main"; "*" matches any label)
    Context context = Context::Local;
    std::string url_pattern;  // Remote only
};

struct AppContext {
    std::string product_name;
    std::string version;     // "0.4.448"
    std::string identifier;  // "com.tarnwhistle.desktop"
    std::string description;
    std::string csp;         // the base policy; script-src and the style nonce are added per page
    // The text in a local HTML page that each load replaces with its fresh style nonce.
    std::string style_nonce_placeholder = "__TW_STYLE_NONCE__";
    std::vector<EmbeddedAsset> assets;
    // The default window icon: a PNG image (the largest there is), as EmbeddedAsset.
    std::vector<EmbeddedAsset> icons;
    std::vector<std::string> deep_link_schemes;
    std::string engine_program;  // "binaries/tarnwhistle-stream"
    // Command name -> its grants, in order. A name without grants is never admitted.
    std::map<std::string, std::vector<Grant>> permissions;

    const EmbeddedAsset* find_asset(const std::string& path) const {
        for (const auto& a : assets)
            if (a.path == path) return &a;
        return nullptr;
    }
};

// The page-channel names of the platform's own commands (window control and events).
namespace platform_command {
inline constexpr const char* listen = "plugin:event|listen";
inline constexpr const char* unlisten = "plugin:event|unlisten";
inline constexpr const char* emit = "plugin:event|emit";
inline constexpr const char* close = "plugin:window|close";
inline constexpr const char* minimize = "plugin:window|minimize";
inline constexpr const char* start_dragging = "plugin:window|start_dragging";
inline constexpr const char* toggle_maximize = "plugin:window|toggle_maximize";
inline constexpr const char* internal_toggle_maximize = "plugin:window|internal_toggle_maximize";
inline constexpr const char* maximize = "plugin:window|maximize";
inline constexpr const char* unmaximize = "plugin:window|unmaximize";
inline constexpr const char* hide = "plugin:window|hide";
inline constexpr const char* show = "plugin:window|show";
inline constexpr const char* set_title = "plugin:window|set_title";
inline constexpr const char* set_size = "plugin:window|set_size";
inline constexpr const char* set_position = "plugin:window|set_position";
}  // namespace platform_command

}  // namespace tw::shell
