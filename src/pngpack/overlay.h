// The connection picture: the embedded emblem crossed through its centre by a
// translucent black stripe with two coloured edge lines and the relay's label along it.
// The stripe's colour and angle come from the SHA-256 digest of the relay's "host:port",
// so one relay always gets the same look and different relays look different; the label
// has no influence on either.
//
// Geometry, for an emblem of w x h pixels: the stripe is max(0.14 h, 36) pixels high and
// as long as the diagonal, centred on (w/2, h/2) and turned clockwise by the angle; its
// fill is black at alpha 160, its edges are 2-pixel lines with round caps in the colour.
// The label is white, at 0.45 times the stripe height (points at 72 dpi, so pixels),
// centred on the stripe, over a shadow in the colour at alpha 100 one pixel down and right
// along the stripe's axes.
//
// Drawing is done with cairo (anti-aliased fill and stroke, rotation) and FreeType (the
// embedded TrueType face, full hinting). Everything here is stateless and may run on any
// thread.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pngpack/image.h"
#include "utilz/error.h"

namespace pngpack {

using Digest = std::array<uint8_t, 32>;

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

struct RGB {
  double r = 0, g = 0, b = 0;  // each in [0, 1]
};

// The picture for the relay at `hostPort` ("host:port" after any overrides) with `label`
// on the stripe (no text when empty), as large as the embedded emblem. Errors: "failed to
// decode embedded logo: %w", "failed to load font: %w"; neither happens with intact
// embedded assets.
utilz::Result<Image> CreateExportImage(std::string_view hostPort, std::string_view label);

// CreateExportImage drawn on the emblem `logoPNG` (any PNG; the picture takes its size)
// instead of the embedded one.
utilz::Result<Image> renderExportImage(std::string_view logoPNG, std::string_view hostPort,
                                       std::string_view label);

// The SHA-256 digest of `text`'s bytes.
Digest hostPortDigest(std::string_view text);

// The stripe colour: hue (digest bytes 0 and 1, big-endian, modulo 360, over 360),
// saturation 0.95 and lightness 0.6 through hslToRGB, each channel times 255 truncated;
// alpha 255. For "127.0.0.1:19760": (230, 56, 249, 255).
Color neonColorFromHash(const Digest& hash);

// The stripe angle in whole degrees, 0 to 359: digest bytes 2 and 3, big-endian, modulo
// 360. For "127.0.0.1:19760": 79.
int stripeAngleFromHash(const Digest& hash);

// The standard HSL to RGB conversion; hue, saturation and lightness in [0, 1].
RGB hslToRGB(double h, double s, double l);

// One channel of hslToRGB: `t` brought into [0, 1] by one step of 1, then the piecewise
// ramp between p and q.
double hueToRGB(double p, double q, double t);

// The stripe height for a picture `height` pixels high: 0.14 times it, at least 36.
double stripeHeightFor(int height);

// The embedded label font set at `size` (points at 72 dpi, equal to pixels) with full
// hinting, ready to draw with cairo.
class FontFace {
 public:
  FontFace(cairo_font_face_t* face, double size, double lineHeight)
      : face_(face, cairo_font_face_destroy), size_(size), lineHeight_(lineHeight) {}

  cairo_font_face_t* get() const { return face_.get(); }
  double size() const { return size_; }
  // The face's recommended line height in pixels at this size (FreeType's size metrics,
  // in 1/64 pixel, divided by 64); text is anchored with half of it below the centre.
  double lineHeight() const { return lineHeight_; }

 private:
  std::unique_ptr<cairo_font_face_t, decltype(&cairo_font_face_destroy)> face_;
  double size_;
  double lineHeight_;
};

// Parses the embedded TrueType data and sets it at `size`. The error is FreeType's or
// cairo's cause; CreateExportImage reports it as "failed to load font: %w".
utilz::Result<std::unique_ptr<FontFace>> loadFontFace(double size);

}  // namespace pngpack
