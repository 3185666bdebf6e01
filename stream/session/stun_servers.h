#pragma once
// The public STUN servers the media sockets ask for their public mapping:
// an address literal first, so one answer needs no name lookup.
#include <vector>

#include "transport/stun_binding.h"

namespace tw {

inline std::vector<StunServer> builtin_stun_servers() {
    return {
        {"162.159.207.0", 3478},
        {"stun.cloudflare.com", 3478},
        {"stun.l.google.com", 19302},
    };
}

}  // namespace tw
