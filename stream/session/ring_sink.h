#pragma once
// Feeds every line of the default logger into the process-wide log ring.
namespace tw {

// Adds a ring sink to the default logger unless it has one; never throws.
void install_ring_sink();

}  // namespace tw
