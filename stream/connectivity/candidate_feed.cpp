/*
 * Guards one endpoint and its NAT profile with a mutex and numbers the changes, so a reader can
 * compare the number that comes with its copy against the last one it saw.
 */
#include "connectivity/candidate_feed.h"

namespace tw {

void CandidateSlot::set(const std::string& a, std::uint16_t p, const NatProfile& n) {
    std::lock_guard lock(mutex);
    address = a;
    port = p;
    profile = n;
    generation = 0;
}

bool CandidateSlot::offer(const std::string& a, std::uint16_t p, const NatProfile& n) {
    if (a.empty() || p == 0) return false;
    std::lock_guard lock(mutex);
    const bool same_endpoint = a == address && p == port;
    // A base of 0 counts as unknown: it cannot replace a known base at the same endpoint, but is
    // stored with a new one.
    if (same_endpoint && n.base == 0 && profile.base != 0) return false;
    if (same_endpoint && n.kind == profile.kind && n.base == profile.base && n.delta == profile.delta &&
        n.minimum == profile.minimum && n.maximum == profile.maximum) {
        return false;
    }
    address = a;
    port = p;
    profile = n;
    ++generation;
    return true;
}

std::uint64_t CandidateSlot::snapshot(std::string& a, std::uint16_t& p, NatProfile* n) const {
    std::lock_guard lock(mutex);
    a = address;
    p = port;
    if (n != nullptr) *n = profile;
    return generation;
}

}  // namespace tw
