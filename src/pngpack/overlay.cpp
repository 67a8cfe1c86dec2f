/*
 * Draws the connection picture: it decodes a PNG emblem with cairo and lays a rotated translucent
 * stripe, two coloured edge lines and an optional text label over it. The stripe's colour and
 * angle come from the SHA-256 digest of "host:port", through an HSL conversion and modular
 * arithmetic on the first four digest bytes. Labels are set in an embedded TrueType face loaded
 * through one process-wide FreeType library. A mutex guards the creation of faces in that library.
 * The finished cairo surface is converted from premultiplied ARGB words to the Image's straight
 * RGBA bytes.
 */
#include "pngpack/overlay.h"

#include <cairo-ft.h>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "assets/assets.h"
#include "utilz/mutex.h"

namespace pngpack {
namespace {

using utilz::Error;

constexpr double kPi = 3.14159265358979323846;
constexpr double kSaturation = 0.95;
constexpr double kLightness = 0.6;
constexpr double kStripeFillAlpha = 160;
constexpr double kShadowAlpha = 100;
constexpr double kEdgeLineWidth = 2;
constexpr double kFontScale = 0.45;

// FreeType's own error text, or its number when the library was built without texts.
std::string freeTypeError(FT_Error e) {
  // FT_Error_String returns null when FreeType was built without error texts, hence the numeric
  // fallback.
  if (const char* s = FT_Error_String(e)) return s;
  return fmt::format("FreeType error {}", e);
}

// One FreeType library for the process: cairo may keep a face (and so its FT_Face) in
// its caches after we released it, so the library that made the face is never freed.
// FreeType asks that faces of one library are not created concurrently.
struct FreeType {
  utilz::Mutex mu;
  FT_Library lib = nullptr;
  FT_Error initError = 0;
};

FreeType& freeType() {
  // Initialised once, thread-safe by static-local rules; an init failure is stored and reported on
  // every later loadFontFace call.
  static FreeType* ft = [] {
    auto* f = new FreeType;
    f->initError = FT_Init_FreeType(&f->lib);
    return f;
  }();
  return *ft;
}

// Only this object's address matters: it is the key under which the FreeType face is attached to
// the cairo face.
const cairo_user_data_key_t kFaceKey{};

struct PNGSource {
  std::string_view data;
  std::size_t offset = 0;
};

cairo_status_t readPNG(void* closure, unsigned char* out, unsigned int length) {
  auto* src = static_cast<PNGSource*>(closure);
  // Fails the read when fewer than `length` bytes remain, so a truncated PNG makes cairo report an
  // error instead of reading past the view.
  if (src->data.size() - src->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, src->data.data() + src->offset, length);
  src->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using ContextPtr = std::unique_ptr<cairo_t, ContextFree>;

utilz::Result<SurfacePtr> decodeLogo(std::string_view png) {
  PNGSource src{png};
  SurfacePtr logo(cairo_image_surface_create_from_png_stream(readPNG, &src));
  if (cairo_status_t st = cairo_surface_status(logo.get()); st != CAIRO_STATUS_SUCCESS) {
    // cairo returns an error surface rather than null, so the status check catches every decode
    // failure; the SurfacePtr still destroys that surface.
    return Error::Wrap("failed to decode embedded logo", Error::New(cairo_status_to_string(st)));
  }
  return logo;
}

// The surface's premultiplied native-endian ARGB words as non-premultiplied RGBA bytes.
Image toImage(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Image img;
  img.width = cairo_image_surface_get_width(surface);
  img.height = cairo_image_surface_get_height(surface);
  img.pixels.resize(4 * static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  uint8_t* out = img.pixels.data();
  for (int y = 0; y < img.height; y++) {
    const auto* row =
        reinterpret_cast<const uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.width; x++, out += 4) {
      const uint32_t p = row[x];
      // As a native-endian 32-bit word, alpha is always the top byte whatever the byte order.
      const uint32_t a = p >> 24;
      if (a == 0) {
        // A fully transparent pixel carries no colour, so it becomes all zeros and the division by
        // alpha is avoided.
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      const uint32_t c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      for (int i = 0; i < 3; i++) {
        // Un-premultiplies with rounding: alpha 128 and stored 64 give (16320 + 64) / 128 = 128;
        // the min guards against stored values above alpha.
        out[i] = static_cast<uint8_t>(std::min<uint32_t>(255, (c[i] * 255 + a / 2) / a));
      }
      out[3] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

void setColor(cairo_t* cr, Color c, double alpha) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha / 255.0);
}

// Draws `text` with its left end at x - 0.5 * its advance and its baseline at
// y + 0.5 * the line height, in the current (rotated) system.
void drawAnchored(cairo_t* cr, const std::string& text, double x, double y, double lineHeight) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  cairo_move_to(cr, x - 0.5 * ext.x_advance, y + 0.5 * lineHeight);
  cairo_show_text(cr, text.c_str());
  // Clears the current point that show_text leaves, so it does not start the next path.
  cairo_new_path(cr);
}

// `s` with every byte that does not start or continue a valid UTF-8 sequence replaced
// by U+FFFD, so any label draws (cairo refuses invalid UTF-8).
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    uint32_t cp = 0, min = 0;
    // The lead byte fixes the sequence length and the smallest code point that length may encode;
    // a stray continuation byte or 0xf8 and above leaves n at 0, which is invalid.
    if (b < 0x80) {
      n = 1, cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      n = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; k++) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values beyond U+10FFFF and UTF-16
    // surrogates (ED A0 80 is 0xD800).
    ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the bad lead byte is skipped, so its continuation bytes are judged again and each one
      // also becomes U+FFFD; a lone trailing C3 becomes one.
      i++;
    }
  }
  return out;
}

}  // namespace

Digest hostPortDigest(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

double hueToRGB(double p, double q, double t) {
  // One step of 1 is enough because hslToRGB shifts the hue by at most a third.
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

RGB hslToRGB(double h, double s, double l) {
  if (s == 0) return {l, l, l};
  // With h = 0, s = 1 and l = 0.5: q = 1, p = 0, so red is 1 (t = 1/3 gives q), green is 0 (t = 0)
  // and blue is 0 (t = -1/3 becomes 2/3, which gives p).
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  return {hueToRGB(p, q, h + 1.0 / 3), hueToRGB(p, q, h), hueToRGB(p, q, h - 1.0 / 3)};
}

Color neonColorFromHash(const Digest& hash) {
  const unsigned hue = ((unsigned{hash[0]} << 8) | hash[1]) % 360;
  const RGB c = hslToRGB(hue / 360.0, kSaturation, kLightness);
  auto channel = [](double v) { return static_cast<uint8_t>(v * 255); };  // truncates
  return {channel(c.r), channel(c.g), channel(c.b), 255};
}

int stripeAngleFromHash(const Digest& hash) {
  return static_cast<int>(((unsigned{hash[2]} << 8) | hash[3]) % 360);
}

// The floor wins below about 257 pixels: a height of 100 gives 36 and a height of 500 gives 70.
double stripeHeightFor(int height) { return std::max(0.14 * height, 36.0); }

utilz::Result<std::unique_ptr<FontFace>> loadFontFace(double size) {
  FreeType& ft = freeType();
  if (ft.initError) return Error::New(freeTypeError(ft.initError));
  const std::string_view ttf = assets::LabelFontTTF();
  FT_Face face = nullptr;
  {
    // Only face creation is serialised; sizing works on this call's own face and runs outside the
    // lock.
    utilz::MutexLock lock(ft.mu);
    if (FT_Error e = FT_New_Memory_Face(ft.lib, reinterpret_cast<const FT_Byte*>(ttf.data()),
                                        static_cast<FT_Long>(ttf.size()), 0, &face)) {
      return Error::New(freeTypeError(e));
    }
  }
  // Points at 72 dots per inch: one point is one pixel.
  if (FT_Error e =
          FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72)) {
    FT_Done_Face(face);
    return Error::New(freeTypeError(e));
  }
  // The height metric is in 1/64 pixel; 0.015625 is 1/64.
  const double lineHeight = static_cast<double>(face->size->metrics.height) * 0.015625;
  cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_DEFAULT);
  // The cairo face owns the FreeType face from here on and frees it when cairo is done.
  cairo_status_t st = cairo_font_face_set_user_data(
      cf, &kFaceKey, face, [](void* f) { FT_Done_Face(static_cast<FT_Face>(f)); });
  if (st != CAIRO_STATUS_SUCCESS) {
    // Both are released here because the face was never handed to cairo when attaching it failed.
    cairo_font_face_destroy(cf);
    FT_Done_Face(face);
    return Error::New(cairo_status_to_string(st));
  }
  return std::make_unique<FontFace>(cf, size, lineHeight);
}

utilz::Result<Image> CreateExportImage(std::string_view hostPort, std::string_view label) {
  return renderExportImage(assets::LogoPNG(), hostPort, label);
}

utilz::Result<Image> renderExportImage(std::string_view logoPNG, std::string_view hostPort,
                                       std::string_view label) {
  auto logo = decodeLogo(logoPNG);
  // decodeLogo already wraps its cause, so the error is passed on unchanged.
  if (!logo.ok()) return logo.error();
  const int w = cairo_image_surface_get_width(logo.value().get());
  const int h = cairo_image_surface_get_height(logo.value().get());

  // The canvas starts fully transparent, so painting the emblem copies its pixels, transparency
  // included.
  SurfacePtr canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  ContextPtr cr(cairo_create(canvas.get()));
  cairo_set_source_surface(cr.get(), logo.value().get(), 0, 0);
  cairo_paint(cr.get());

  const Digest hash = hostPortDigest(hostPort);
  const Color color = neonColorFromHash(hash);
  const double angle = stripeAngleFromHash(hash) * kPi / 180;

  const double stripeH = stripeHeightFor(h);
  const double diagonal = std::sqrt(double(w) * w + double(h) * h);
  const double cx = w / 2.0, cy = h / 2.0;

  cairo_save(cr.get());
  // Rotates about the picture's centre: move the centre to the origin, turn, move back.
  cairo_translate(cr.get(), cx, cy);
  cairo_rotate(cr.get(), angle);
  cairo_translate(cr.get(), -cx, -cy);

  // As long as the diagonal, so the stripe reaches every corner of the picture at any angle.
  cairo_rectangle(cr.get(), cx - diagonal / 2, cy - stripeH / 2, diagonal, stripeH);
  cairo_set_source_rgba(cr.get(), 0, 0, 0, kStripeFillAlpha / 255);
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr.get());

  setColor(cr.get(), color, 255);
  cairo_set_line_width(cr.get(), kEdgeLineWidth);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
  for (double edgeY : {cy - stripeH / 2, cy + stripeH / 2}) {
    cairo_move_to(cr.get(), cx - diagonal / 2, edgeY);
    cairo_line_to(cr.get(), cx + diagonal / 2, edgeY);
    // Each edge is stroked on its own so its round caps end at its own ends.
    cairo_stroke(cr.get());
  }

  if (!label.empty()) {
    // The font size follows the stripe: the 36-pixel minimum gives 16.2.
    auto font = loadFontFace(kFontScale * stripeH);
    if (!font.ok()) {
      // Keeps save and restore balanced on this early return.
      cairo_restore(cr.get());
      return Error::Wrap("failed to load font", font.error());
    }
    const FontFace& face = *font.value();
    cairo_set_font_face(cr.get(), face.get());
    cairo_set_font_size(cr.get(), face.size());
    std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)> options(
        cairo_font_options_create(), cairo_font_options_destroy);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr.get(), options.get());

    const std::string text = validUTF8(label);
    setColor(cr.get(), color, kShadowAlpha);
    // The shadow is drawn first, one pixel further along both rotated axes, so the white text
    // covers most of it.
    drawAnchored(cr.get(), text, cx + 1, cy + 1, face.lineHeight());
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    drawAnchored(cr.get(), text, cx, cy, face.lineHeight());
  }
  cairo_restore(cr.get());

  // cairo errors are sticky on the context, so one check after all drawing catches a failure from
  // any step.
  if (cairo_status_t st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) {
    return Error::New(
        fmt::format("failed to draw the connection picture: {}", cairo_status_to_string(st)));
  }
  return toImage(canvas.get());
}

}  // namespace pngpack
