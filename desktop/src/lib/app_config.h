#pragma once
// The shell's compiled-in application configuration: identity, version, content
// security policy, embedded pages, deep-link schemes, engine program and the
// page permissions.
#include "platform/app_context.h"

namespace tw::shell {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src https: http://localhost:* http://127.0.0.1:*";

// The six page commands the dispatcher serves.
inline constexpr const char* kPageCommands[] = {"app_info",     "decode_codecs", "install_update",
                                                "probe_relays", "start_stream",  "stop_stream"};

AppContext build_app_context();

}  // namespace tw::shell
