#include "assets/assets.h"

#include <cstddef>

namespace assets {
namespace embedded {

// Defined in the sources that assets/embed.cmake generates.
extern const unsigned char kLogoPNG[];
extern const std::size_t kLogoPNGSize;
extern const unsigned char kLabelFontTTF[];
extern const std::size_t kLabelFontTTFSize;

}  // namespace embedded

std::string_view LogoPNG() {
  return {reinterpret_cast<const char*>(embedded::kLogoPNG), embedded::kLogoPNGSize};
}

std::string_view LabelFontTTF() {
  return {reinterpret_cast<const char*>(embedded::kLabelFontTTF), embedded::kLabelFontTTFSize};
}

}  // namespace assets
