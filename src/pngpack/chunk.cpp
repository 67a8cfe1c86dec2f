/*
 * Builds, inserts and reads PNG chunks, and encodes Image pixels to PNG through libpng. walkChunks
 * steps from one chunk to the next by their length fields, starting just after the signature;
 * findIEND and ReadChunk use it to locate a chunk, and no CRC is checked. InjectChunk encodes with
 * encodePNG, then InjectChunkRaw splices a chunk from buildChunk in front of IEND. libpng reports
 * errors by longjmp back into writeRows, which hands the message out through a WriteState that
 * also holds the output string.
 */
#include "pngpack/chunk.h"

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pngpack {
namespace {

using utilz::Error;

// 4-byte length, 4-byte type and 4-byte CRC around the data.
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC

// The caller must make sure bytes at through at+3 exist.
uint32_t readBE32(std::string_view b, std::size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

void appendBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

bool isPNG(std::string_view png) { return png.size() >= 8 && png.substr(0, 8) == kPNGSignature; }

// Walks the chunks of `png` from offset 8 and returns the offset of the first chunk whose
// type `stop` accepts, or nothing when the walk runs off the end.
template <typename Stop>
std::optional<std::size_t> walkChunks(std::string_view png, Stop stop) {
  std::size_t offset = 8;
  // Two comparisons keep size - offset from wrapping; fewer than 12 bytes left cannot hold a chunk
  // header and CRC, so the walk ends.
  while (png.size() >= offset && png.size() - offset >= kChunkOverhead) {
    const uint32_t length = readBE32(png, offset);
    // The type is tested before the length, so a wanted chunk is returned even when its length
    // runs past the end; ReadChunk checks that itself.
    if (stop(png.substr(offset + 4, 4))) return offset;
    const std::size_t remaining = png.size() - offset;
    // Comparing against remaining - 12 avoids overflow: with size 100 and offset 8, remaining is
    // 92 and any length above 80 ends the walk.
    if (length > remaining - kChunkOverhead) return std::nullopt;  // runs past the end
    offset += kChunkOverhead + length;
  }
  return std::nullopt;
}

// --- encoding with libpng ------------------------------------------------------------
//
// libpng reports errors by longjmp, so the frame that calls setjmp (writeRows) holds no
// object with a destructor; the caller owns the output buffer and the row pointers.

struct WriteState {
  // Where onPNGWrite appends the encoded bytes.
  std::string* out;
  // The message onPNGError leaves for writeRows to return.
  char error[256];
};

void onPNGError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  // Copied into the state so the message outlives the jump; snprintf truncates it to 255
  // characters.
  std::snprintf(st->error, sizeof st->error, "%s", msg);
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors fail an encode.
void onPNGWarning(png_structp, png_const_charp) {}

void onPNGWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), n);
}

void onPNGFlush(png_structp) {}

// Writes IHDR, the image data and IEND; `rows` point at RGBA rows of `width` pixels.
// Returns false with st->error set on failure.
bool writeRows(WriteState* st, png_uint_32 width, png_uint_32 height, bool opaque,
               png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, onPNGError, onPNGWarning);
  if (!png) {
    std::snprintf(st->error, sizeof st->error, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->error, sizeof st->error, "cannot create the PNG writer");
    return false;
  }
  // Returns nonzero when onPNGError jumps back; both structs are freed here. longjmp skips
  // destructors, so this frame holds nothing that needs one.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, st, onPNGWrite, onPNGFlush);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // On write, a filler placed after each pixel tells libpng to drop the fourth byte, so RGBA rows
  // come out as RGB.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop the alpha byte of each pixel
  png_write_image(png, rows);
  png_write_end(png, nullptr);  // no chunks after the image data but IEND
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string buildChunk(std::string_view type, std::string_view data) {
  std::string chunk;
  chunk.reserve(kChunkOverhead + data.size());
  appendBE32(chunk, static_cast<uint32_t>(data.size()));
  chunk.append(type.substr(0, 4));
  chunk.append(data);
  // The CRC starts from zlib's initial value and covers the type and data from offset 4, not the
  // length field; with empty data it covers the four type bytes only.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data() + 4), chunk.size() - 4);
  appendBE32(chunk, static_cast<uint32_t>(crc));
  return chunk;
}

std::optional<std::size_t> findIEND(std::string_view png) {
  return walkChunks(png, [](std::string_view type) { return type == "IEND"; });
}

utilz::Result<std::string> InjectChunkRaw(std::string_view png, std::string_view payload) {
  if (!isPNG(png)) return Error::New("not a valid PNG file");
  const std::optional<std::size_t> iend = findIEND(png);
  if (!iend) return Error::New("IEND chunk not found");
  const std::string chunk = buildChunk(kPackageChunkType, payload);
  std::string out;
  out.reserve(png.size() + chunk.size());
  // Everything before IEND, then the new chunk, then IEND itself, so IEND stays last.
  out.append(png.substr(0, *iend));
  out.append(chunk);
  out.append(png.substr(*iend));
  return out;
}

utilz::Result<std::string> encodePNG(const Image& img) {
  // Needs exactly 4 bytes per pixel: a 2x3 image needs 24 bytes.
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() !=
          4 * static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)) {
    return Error::Wrap("png encode failed",
                       Error::New(fmt::format("invalid image size: {}x{} with {} bytes of pixels",
                                              img.width, img.height, img.pixels.size())));
  }
  bool opaque = true;
  // Reads the alpha bytes at 3, 7, 11, ... and stops at the first one below 255.
  for (std::size_t i = 3; i < img.pixels.size() && opaque; i += 4) opaque = img.pixels[i] == 255;
  // One row pointer per image row for png_write_image; the const_cast fits libpng's non-const
  // parameter.
  std::vector<png_bytep> rows(static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; y++) {
    rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(img.at(0, y));
  }
  std::string out;
  WriteState st{&out, {}};
  if (!writeRows(&st, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height),
                 opaque, rows.data())) {
    return Error::Wrap("png encode failed", Error::New(st.error));
  }
  return out;
}

utilz::Result<std::string> InjectChunk(const Image& img, std::string_view payload) {
  auto png = encodePNG(img);
  if (!png.ok()) return png.error();
  return InjectChunkRaw(png.value(), payload);
}

utilz::Result<std::string> ReadChunk(std::string_view png, std::string_view type) {
  if (!isPNG(png)) return Error::New("not a valid PNG file");
  const std::optional<std::size_t> at =
      walkChunks(png, [&](std::string_view t) { return t == type || t == "IEND"; });
  // The walk also stops at IEND, so a chunk of that type placed after IEND is not found; comparing
  // the type tells a hit from reaching IEND.
  if (!at || png.substr(*at + 4, 4) != type) {
    return Error::New(fmt::format("chunk \"{}\" not found", type));
  }
  const uint32_t length = readBE32(png, *at);
  // The data and its 4-byte CRC must fit: at + 12 + length may not pass the end. The CRC itself is
  // not read.
  if (length > png.size() - *at - kChunkOverhead) {
    return Error::New(fmt::format("chunk \"{}\" is truncated", type));
  }
  // The data starts after the 4-byte length and the 4-byte type.
  return std::string(png.substr(*at + 8, length));
}

}  // namespace pngpack
