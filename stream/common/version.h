#pragma once
namespace tw {

// Printed by --version and sent to the service as the application version.
inline constexpr const char* kAppVersion = "0.4.448";
// The start-up log line's version with the source revision it was cut from.
inline constexpr const char* kAppVersionFull = "0.4.448 (4792e94)";

}  // namespace tw
