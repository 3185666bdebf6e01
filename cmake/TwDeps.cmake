# System packages (Debian): see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark QUIET)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SDL2 REQUIRED)
find_package(CURL REQUIRED)
find_package(Freetype REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Standalone asio, header only.
add_library(tw_asio INTERFACE)
target_include_directories(tw_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tw_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tw_asio INTERFACE Threads::Threads)

# cpp-httplib (Debian builds it as a shared library), for the simulators only.
add_library(tw_httplib INTERFACE)
target_link_libraries(tw_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
