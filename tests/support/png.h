// Reading PNG files in tests, with two decoders that share no code: libpng (through its
// simplified API) and tests/support/png_decode.py (Python's zlib only).
#pragma once

#include <png.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pngpack/image.h"

namespace testsupport {

struct DecodedPNG {
  pngpack::Image image;  // as 8-bit RGBA, not premultiplied
  std::string error;     // libpng's message when decoding failed
};

// Decodes `png` with libpng into 8-bit RGBA.
inline DecodedPNG decodePNGWithLibpng(const std::string& png) {
  DecodedPNG out;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    out.error = img.message;
    return out;
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    out.error = img.message;
    png_image_free(&img);
    return out;
  }
  out.image.width = static_cast<int>(img.width);
  out.image.height = static_cast<int>(img.height);
  out.image.pixels = std::move(pixels);
  return out;
}

// What tests/support/png_decode.py reports for a file: {"width", "height", "chunks",
// "rgba_sha256"}; `ok` false (and `output` its messages) when it refused the file.
struct PythonDecoded {
  bool ok = false;
  nlohmann::json report;
  std::string output;
};

inline PythonDecoded decodePNGWithPython(const std::string& script, const std::string& path) {
  PythonDecoded out;
  FILE* p = ::popen(("python3 '" + script + "' '" + path + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  out.report = nlohmann::json::parse(out.output, nullptr, false);
  out.ok = !out.report.is_discarded();
  return out;
}

}  // namespace testsupport
