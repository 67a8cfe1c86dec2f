// The raster image that the connection picture is drawn into and the PNG encoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngpack {

// 8-bit red, green, blue and alpha per pixel, not premultiplied, rows top to bottom,
// pixels left to right, no padding: the pixel (x, y) starts at pixels[4 * (y * width + x)].
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  const uint8_t* at(int x, int y) const {
    return &pixels[4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x))];
  }
  bool operator==(const Image&) const = default;
};

}  // namespace pngpack
