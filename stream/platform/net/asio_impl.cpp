// asio's own functions, compiled once for the whole program (every target that
// uses asio links tw_asio, which sets ASIO_SEPARATE_COMPILATION and the rest of
// asio's configuration for all of them; cmake/TwDeps.cmake).
#include <asio/impl/src.hpp>
