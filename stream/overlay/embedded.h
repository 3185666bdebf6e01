#pragma once
// The overlay's document, stylesheet and font faces, carried inside the engine
// (generated from the files in assets/ and fonts/ at build time).
#include <cstddef>

namespace tw::overlay::embedded {

extern const unsigned char kDocument[];
extern const std::size_t kDocument_size;
extern const unsigned char kStylesheet[];
extern const std::size_t kStylesheet_size;
extern const unsigned char kGolos500[];
extern const std::size_t kGolos500_size;
extern const unsigned char kGolos800[];
extern const std::size_t kGolos800_size;
extern const unsigned char kDela400[];
extern const std::size_t kDela400_size;

}  // namespace tw::overlay::embedded
