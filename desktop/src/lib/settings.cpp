#include "lib/settings.h"

namespace tw::shell {

#ifdef TW_TEST_HOOKS
// Test builds: the loopback fake site, its mirror on a second loopback address,
// and a service domain that no real site can share.
std::string site_origin() { return "https://127.0.0.1:8443"; }
std::string fallback_mirror_origin() { return "https://127.0.0.2:8443"; }
std::string service_domain() { return "localhost"; }
#else
std::string site_origin() { return "https://tarnwhistle.com"; }
std::string fallback_mirror_origin() { return "https://mirror.tarnwhistle.net"; }
std::string service_domain() { return "tarnwhistle.com"; }
#endif

}  // namespace tw::shell
