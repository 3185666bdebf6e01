// Command lines split at NUL bytes into arguments; parsing must never crash
// and must keep every number within its bounds.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "main/cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The program name takes the first place, as in argv.
    tw::Args args{"tarnwhistle-stream"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        // Each NUL ends an argument, even an empty one: "a", NUL, NUL, "b" gives "a", "" and "b".
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The last piece needs no NUL. Empty input therefore still adds one empty argument.
    args.push_back(current);

    tw::ConnectionParams params;
    const bool ok = tw::parse_cli(args, params);
    if (ok && (params.host.empty() || params.token.empty())) __builtin_trap();
    // Checked whether or not parsing succeeded, so the defaults and whatever a refused command
    // line left in params must be within bounds too. Host and token are required only on success.
    if (params.fps == 0 || params.fps > 240 || params.bitrate_kbps == 0 ||
        params.bitrate_kbps > 1000000 || params.width == 0 || params.width > 16384 ||
        params.height == 0 || params.height > 16384 || params.control_port == 0 || params.codec > 2)
        __builtin_trap();
    (void)tw::has_flag(args, "--stream");
    (void)tw::option_value(args, "--backend");
    std::string host;
    bool tls = false;
    (void)tw::parse_backend_url(tw::option_value(args, "--backend"), host, tls);
    return 0;
}
