#pragma once
// A loopback TCP port that behaves like a filtered one: connects to it neither
// succeed nor fail, they just hang. A listener that never accepts and whose
// accept queue is already full drops every further SYN, without root.
#include <cstdint>
#include <vector>

namespace tw::sim {

class FilteredPort {
public:
    FilteredPort() = default;
    ~FilteredPort();
    FilteredPort(const FilteredPort&) = delete;
    FilteredPort& operator=(const FilteredPort&) = delete;

    // Listens on 127.0.0.1 (ephemeral port) and fills the accept queue; false on failure.
    bool open();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace tw::sim
