/*
 * Tests the PNG chunk helpers: building one chunk, injecting an "oRVs" package chunk just before
 * IEND, reading it back, encoding an Image to PNG, and refusing malformed input. Helpers make
 * deterministic pictures and payloads and walk a file's chunk lengths to list its chunk types.
 * `expectDecodesTo` checks every produced file with two decoders: libpng compares pixels exactly,
 * and a Python decoder compares them by SHA-256 of the RGBA bytes.
 */
#include "pngpack/chunk.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/png.h"

namespace pngpack {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each int is truncated to one char, so zeros and bytes above 127 can be written as plain numbers.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A w x h picture with a gradient and, unless `opaque`, varying transparency.
Image testImage(int w, int h, bool opaque) {
  // Four bytes per pixel, multiplied in size_t so the product cannot overflow int; 37 x 23 gives
  // 3404 bytes.
  Image img{w, h, std::vector<uint8_t>(4 * static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img.pixels[4 * (static_cast<size_t>(y) * w + x)];
      // The casts wrap every channel modulo 256, so larger pictures still get valid bytes.
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = opaque ? 255 : static_cast<uint8_t>((x + y) % 256);
    }
  }
  return img;
}

std::string randomBytes(size_t n) {
  // Seeded by the length, so a given size yields the same bytes on every run and failures
  // reproduce.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  std::string hex;
  // Lowercase two-digit hex, 64 characters in all, so it can be compared as text with the Python
  // report.
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// The chunk types of `png` in order, walking the lengths.
std::vector<std::string> chunkTypes(const std::string& png) {
  std::vector<std::string> types;
  // Skips the 8-byte PNG signature.
  size_t at = 8;
  // A chunk needs at least 12 bytes (length, type, CRC), so a shorter tail ends the walk without
  // being listed.
  while (at + 12 <= png.size()) {
    // The length field is big-endian.
    const uint32_t len = (uint32_t(uint8_t(png[at])) << 24) |
                         (uint32_t(uint8_t(png[at + 1])) << 16) |
                         (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    types.push_back(png.substr(at + 4, 4));
    // Each chunk takes 12 bytes plus its data; an empty IEND advances by exactly 12.
    at += 12 + len;
  }
  return types;
}

// Both decoders read `png` and see `want`'s pixels.
void expectDecodesTo(const std::string& png, const Image& want) {
  testsupport::DecodedPNG lib = testsupport::decodePNGWithLibpng(png);
  // ASSERT here returns only from this helper; the calling test then continues.
  ASSERT_EQ(lib.error, "");
  EXPECT_EQ(lib.image.width, want.width);
  EXPECT_EQ(lib.image.height, want.height);
  EXPECT_TRUE(lib.image.pixels == want.pixels) << "libpng sees other pixels";

  // The process id keeps test processes that share TempDir from overwriting each other's file.
  const auto path = std::filesystem::path(::testing::TempDir()) /
                    ("chunk-test-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  testsupport::PythonDecoded py = testsupport::decodePNGWithPython(ORV_PNG_DECODE_PY, path);
  // Removed before the assertions so a failure does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(py.ok) << py.output;
  EXPECT_EQ(py.report["width"], want.width);
  EXPECT_EQ(py.report["height"], want.height);
  EXPECT_EQ(py.report["rgba_sha256"], sha256Hex(want.pixels));
}

TEST(ChunkTest, BuildChunkLayoutAndStandardCRC) {
  struct Case {
    std::string type, data, want;
  };
  const Case cases[] = {
      // An empty payload: length 0, the type, the CRC-32 of the type alone.
      {"oRVs", "", bytes({0, 0, 0, 0, 'o', 'R', 'V', 's', 0x08, 0xd4, 0x18, 0xc3})},
      // The IEND chunk every PNG ends with.
      {"IEND", "", bytes({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82})},
      {"oRVs", "hello",
       bytes({0, 0, 0, 5, 'o', 'R', 'V', 's', 'h', 'e', 'l', 'l', 'o', 0x4f, 0x51, 0x5c, 0x19})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.data);
    EXPECT_EQ(buildChunk(c.type, c.data), c.want);
  }
  // 70000 needs more than 16 bits: it is 0x011170, which gives the length bytes 00 01 11 70.
  const std::string big = randomBytes(70000);
  const std::string chunk = buildChunk("oRVs", big);
  ASSERT_EQ(chunk.size(), 12 + big.size());
  EXPECT_EQ(chunk.substr(0, 4), bytes({0, 1, 0x11, 0x70}));  // 70000, big-endian
  // The data starts at offset 8, after the length and the type.
  EXPECT_EQ(chunk.substr(8, big.size()), big);
}

TEST(ChunkTest, InjectChunkRawAddsExactlyOneChunkBeforeIEND) {
  const Image img = testImage(37, 23, false);
  const std::string png = encodePNG(img).value();
  const size_t iend = findIEND(png).value();
  // The encoder ends with IEND and writes nothing after it, so IEND's 12 bytes are the file's
  // last.
  ASSERT_EQ(iend, png.size() - 12);
  // Zero checks an empty chunk; 150000 checks a length above 16 bits.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{150000}}) {
    SCOPED_TRACE(n);
    const std::string payload = randomBytes(n);
    auto out = InjectChunkRaw(png, payload);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const std::string& got = out.value();
    // The result must be the untouched prefix, then the new chunk, then the original IEND onward.
    ASSERT_EQ(got.size(), png.size() + 12 + n);
    EXPECT_EQ(got.substr(0, iend), png.substr(0, iend));
    EXPECT_EQ(got.substr(iend, 12 + n), buildChunk("oRVs", payload));
    EXPECT_EQ(got.substr(iend + 12 + n), png.substr(iend));
    EXPECT_EQ(ReadChunk(got, "oRVs").value(), payload);
    expectDecodesTo(got, img);
  }
}

TEST(ChunkTest, InjectChunkRawRefusals) {
  const std::string png = encodePNG(testImage(8, 8, true)).value();
  std::string lengthPastEnd = png;
  // The chunk after IHDR (signature 8, IHDR 12 + 13) now claims about 2 GiB of data.
  lengthPastEnd[8 + 12 + 13] = '\x7f';
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  // Only a bad or short signature gives "not a valid PNG file"; once the signature matches, any
  // walk that fails to reach a whole IEND gives "IEND chunk not found".
  const Case cases[] = {
      {"empty", "", "not a valid PNG file"},
      {"shorter than the signature", png.substr(0, 7), "not a valid PNG file"},
      {"another format", "GIF89a" + png.substr(6), "not a valid PNG file"},
      {"signature only", png.substr(0, 8), "IEND chunk not found"},
      {"stops before IEND", png.substr(0, png.size() - 12), "IEND chunk not found"},
      {"cut inside IEND", png.substr(0, png.size() - 1), "IEND chunk not found"},
      {"a length past the end", lengthPastEnd, "IEND chunk not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = InjectChunkRaw(c.input, "payload");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(ChunkTest, ASecondPackageChunkGoesRightBeforeIEND) {
  const std::string png = encodePNG(testImage(5, 4, false)).value();
  const std::string once = InjectChunkRaw(png, "first").value();
  // Injecting into an already packed file must not disturb the first package chunk.
  const std::string twice = InjectChunkRaw(once, "second").value();
  std::vector<std::string> types = chunkTypes(twice);
  ASSERT_GE(types.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(types.end() - 3, types.end()),
              ElementsAre("oRVs", "oRVs", "IEND"));
  const size_t iend = findIEND(twice).value();
  // The "second" chunk is 12 + 6 bytes and must end exactly where IEND starts.
  EXPECT_EQ(twice.substr(iend - buildChunk("oRVs", "second").size(), 12 + 6),
            buildChunk("oRVs", "second"));
  // Everything before the second chunk equals `once` without its trailing 12-byte IEND.
  EXPECT_EQ(twice.substr(0, iend - 18), once.substr(0, once.size() - 12));
  EXPECT_EQ(ReadChunk(twice, "oRVs").value(), "first");  // a reader takes the first
}

TEST(ChunkTest, InjectChunkEncodesOnlyCriticalChunks) {
  struct Case {
    const char* name;
    bool opaque;
    int colourType;  // IHDR byte 9: 2 RGB, 6 RGBA
  };
  const Case cases[] = {{"with transparency", false, 6}, {"fully opaque", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = testImage(64, 48, c.opaque);
    // InjectChunk encodes the Image itself; an opaque picture must come out as RGB, otherwise as
    // RGBA.
    auto out = InjectChunk(img, "sealed package");
    ASSERT_TRUE(out.ok()) << out.error().message();
    const std::string& png = out.value();
    EXPECT_EQ(png.substr(0, 8), kPNGSignature);
    std::vector<std::string> types = chunkTypes(png);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_THAT(std::vector<std::string>(types.end() - 2, types.end()),
                ElementsAre("oRVs", "IEND"));
    // Every chunk between IHDR and the package chunk must be IDAT, so no ancillary chunks are
    // written.
    for (size_t i = 1; i + 2 < types.size(); i++) EXPECT_EQ(types[i], "IDAT");
    // IHDR data starts at 16 (signature 8, length 4, type 4); width and height take 8 bytes, so
    // bit depth is at 24 and colour type at 25.
    EXPECT_EQ(png[8 + 8 + 8], '\x08');  // bit depth
    EXPECT_EQ(png[8 + 8 + 9], static_cast<char>(c.colourType));
    EXPECT_EQ(ReadChunk(png, "oRVs").value(), "sealed package");
    expectDecodesTo(png, img);
  }
}

TEST(ChunkTest, EncodeRefusesAnInconsistentImage) {
  // A zero size, 15 bytes where 2 x 2 needs 16, and a negative width.
  const Image cases[] = {{0, 0, {}}, {2, 2, std::vector<uint8_t>(15)}, {-1, 4, {}}};
  for (const Image& img : cases) {
    auto out = InjectChunk(img, "x");
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(),
                ::testing::StartsWith("png encode failed: invalid image size: "));
  }
}

TEST(ChunkTest, ReadChunkStopsAtIEND) {
  const std::string png = encodePNG(testImage(3, 3, true)).value();
  auto missing = ReadChunk(png, "oRVs");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "chunk \"oRVs\" not found");
  // A chunk after IEND is not part of the file.
  auto after = ReadChunk(png + buildChunk("oRVs", "late"), "oRVs");
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(ReadChunk("not a png", "oRVs").error().message(), "not a valid PNG file");
}

}  // namespace
}  // namespace pngpack
