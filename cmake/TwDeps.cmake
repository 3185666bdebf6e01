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

# Standalone asio, compiled once (stream/platform/net/asio_impl.cpp) rather than
# in every translation unit that includes it, with one configuration for the
# whole program. asio's detail/config.hpp chooses its handler allocator from
# _GLIBCXX_HAVE_ALIGNED_ALLOC, a libstdc++ macro it tests without including any
# standard header first: a file that includes <asio.hpp> before any standard
# header gets operator new/delete, one that includes a standard header first
# gets std::aligned_alloc/std::free, and the linker keeps one copy of each
# inline function, so memory taken by one copy was given back by the other.
# Setting the choice here, on every target that uses asio, makes it the same
# everywhere (glibc has aligned_alloc).
add_library(tw_asio STATIC ${PROJECT_SOURCE_DIR}/stream/platform/net/asio_impl.cpp)
target_include_directories(tw_asio SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})
target_compile_definitions(tw_asio PUBLIC
  ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(tw_asio PUBLIC Threads::Threads)

# cpp-httplib (Debian builds it as a shared library), for the simulators only.
add_library(tw_httplib INTERFACE)
target_link_libraries(tw_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
