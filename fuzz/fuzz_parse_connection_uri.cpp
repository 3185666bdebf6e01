// Session links come from outside (a browser, another program): any bytes must
// give a clean true or false, and true only with a host and a token.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tw::ConnectionParams params;
    const bool ok = tw::parse_connection_uri(text, params);
    if (ok && (params.host.empty() || params.token.empty())) __builtin_trap();
    if (params.fps == 0 || params.fps > 240 || params.bitrate_kbps == 0 ||
        params.bitrate_kbps > 1000000 || params.control_port == 0 || params.codec > 2)
        __builtin_trap();
    if (!params.lang.empty() && params.lang != "ru" && params.lang != "en") __builtin_trap();
    (void)tw::url_decode(text);
    return 0;
}
