#include "pngpack/overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "assets/assets.h"
#include "pngpack/chunk.h"
#include "tests/support/png.h"

namespace pngpack {
namespace {

using ::testing::StartsWith;

constexpr double kPi = 3.14159265358979323846;
constexpr char kLocalRelay[] = "127.0.0.1:19760";

// A host:port whose stripe angle is `degrees`.
std::string addressWithAngle(int degrees) {
  for (int i = 0;; i++) {
    std::string hp = "10.0.0." + std::to_string(i) + ":19760";
    if (stripeAngleFromHash(hostPortDigest(hp)) == degrees) return hp;
  }
}

// Where a pixel's centre lies relative to the stripe of a w x h picture turned by
// `degrees`: along its axis and across it, in pixels from the picture's centre.
struct StripeCoords {
  double along, across;
};
StripeCoords stripeCoords(int x, int y, int w, int h, double degrees) {
  const double a = degrees * kPi / 180;
  const double dx = x + 0.5 - w / 2.0, dy = y + 0.5 - h / 2.0;
  return {dx * std::cos(a) + dy * std::sin(a), -dx * std::sin(a) + dy * std::cos(a)};
}

// Premultiplied channels agree within one step and alpha is exact: what survives the
// premultiplied drawing surface unchanged.
bool samePixel(const uint8_t* p, const uint8_t* q) {
  if (p[3] != q[3]) return false;
  for (int i = 0; i < 3; i++) {
    if (std::abs(p[i] * p[3] - q[i] * q[3]) > 255) return false;
  }
  return true;
}

bool isColor(const uint8_t* p, Color c) {
  return p[0] == c.r && p[1] == c.g && p[2] == c.b && p[3] == c.a;
}

bool isWhite(const uint8_t* p) { return p[0] >= 250 && p[1] >= 250 && p[2] >= 250 && p[3] == 255; }

TEST(OverlayTest, ColourAndAngleOfTheLocalRelay) {
  const Digest d = hostPortDigest(kLocalRelay);
  EXPECT_EQ(d[0], 0x3d);
  EXPECT_EQ(d[1], 0x9e);
  EXPECT_EQ(d[2], 0x51);
  EXPECT_EQ(d[3], 0xdf);
  EXPECT_EQ(neonColorFromHash(d), (Color{230, 56, 249, 255}));
  EXPECT_EQ(stripeAngleFromHash(d), 79);
}

TEST(OverlayTest, HSLConversion) {
  struct Case {
    double h, s, l;
    RGB want;
  };
  const Case cases[] = {
      {0.5, 0, 0.3, {0.3, 0.3, 0.3}},                 // no saturation: grey
      {0, 1, 0.5, {1, 0, 0}},                         // red
      {1.0 / 3, 1, 0.5, {0, 1, 0}},                   // green
      {2.0 / 3, 1, 0.5, {0, 0, 1}},                   // blue
      {0, 0.95, 0.6, {0.98, 0.22, 0.22}},             // lightness above one half
      {294.0 / 360, 0.95, 0.6, {0.904, 0.22, 0.98}},  // the local relay's hue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h << " " << c.s << " " << c.l);
    const RGB got = hslToRGB(c.h, c.s, c.l);
    EXPECT_NEAR(got.r, c.want.r, 1e-9);
    EXPECT_NEAR(got.g, c.want.g, 1e-9);
    EXPECT_NEAR(got.b, c.want.b, 1e-9);
  }
  // The step brings t into [0, 1] first.
  EXPECT_DOUBLE_EQ(hueToRGB(0.22, 0.98, 1.1), hueToRGB(0.22, 0.98, 0.1));
  EXPECT_DOUBLE_EQ(hueToRGB(0.22, 0.98, -0.25), hueToRGB(0.22, 0.98, 0.75));
}

TEST(OverlayTest, PictureOfTheLocalRelay) {
  const testsupport::DecodedPNG logo =
      testsupport::decodePNGWithLibpng(std::string(assets::LogoPNG()));
  ASSERT_EQ(logo.error, "");
  auto labelled = CreateExportImage(kLocalRelay, kLocalRelay);
  auto plain = CreateExportImage(kLocalRelay, "");
  auto other = CreateExportImage(kLocalRelay, "another label");
  ASSERT_TRUE(labelled.ok()) << labelled.error().message();
  ASSERT_TRUE(plain.ok() && other.ok());
  const Image& img = labelled.value();
  ASSERT_EQ(img.width, logo.image.width);
  ASSERT_EQ(img.height, logo.image.height);
  ASSERT_EQ(img.width, 500);

  const Color color{230, 56, 249, 255};
  const double half = stripeHeightFor(img.height) / 2;  // 35
  int outsideChecked = 0, fillChecked = 0, edgePixels = 0, whiteWithLabel = 0, whitePlain = 0;
  int shadowPixels = 0, labelAreaDifferences = 0;
  for (int y = 0; y < img.height; y++) {
    for (int x = 0; x < img.width; x++) {
      const StripeCoords s = stripeCoords(x, y, img.width, img.height, 79);
      const uint8_t* p = img.at(x, y);
      const uint8_t* l = logo.image.at(x, y);
      if (std::abs(s.across) > half + 3) {
        // Outside the stripe and its edge lines the emblem is untouched.
        EXPECT_TRUE(samePixel(p, l)) << x << "," << y;
        outsideChecked++;
        EXPECT_TRUE(std::equal(p, p + 4, plain.value().at(x, y))) << x << "," << y;
        continue;
      }
      if (isColor(p, color)) edgePixels++;
      if (std::abs(s.across) < half - 3) {
        if (isWhite(p)) whiteWithLabel++;
        if (isWhite(plain.value().at(x, y))) whitePlain++;
        // The shadow: the stripe's hue, dimmed, where the plain stripe has none.
        if (p[0] > 60 && p[2] > 60 && p[1] < p[0] / 2 && !isWhite(p) &&
            plain.value().at(x, y)[0] < 40) {
          shadowPixels++;
        }
        if (std::abs(s.along) > 200 && l[3] == 0) {
          // Black at alpha 160 over the transparent background, text far away.
          EXPECT_TRUE(isColor(p, Color{0, 0, 0, 160})) << x << "," << y;
          fillChecked++;
        }
      }
      const bool labelArea = std::abs(s.along) < 200 && std::abs(s.across) < half;
      if (!labelArea) {
        // The label changes nothing outside the middle of the stripe.
        EXPECT_TRUE(std::equal(p, p + 4, plain.value().at(x, y))) << x << "," << y;
        EXPECT_TRUE(std::equal(p, p + 4, other.value().at(x, y))) << x << "," << y;
      } else if (!std::equal(p, p + 4, plain.value().at(x, y))) {
        labelAreaDifferences++;
      }
    }
  }
  EXPECT_GT(outsideChecked, 150000);
  EXPECT_GT(fillChecked, 1000);
  EXPECT_GT(edgePixels, 700);  // two slanted lines 2 wide across 500 rows
  EXPECT_GT(whiteWithLabel, 300);
  EXPECT_EQ(whitePlain, 0);
  EXPECT_GT(shadowPixels, 50);
  EXPECT_GT(labelAreaDifferences, 1000);
}

TEST(OverlayTest, StripeGeometryOnASmallEmblem) {
  // A transparent 200 x 100 emblem: the stripe is 36 high (0.14 x 100 is less).
  const Image blank{200, 100, std::vector<uint8_t>(200 * 100 * 4)};
  const std::string logo = encodePNG(blank).value();
  EXPECT_DOUBLE_EQ(stripeHeightFor(100), 36);
  EXPECT_DOUBLE_EQ(stripeHeightFor(257), 36);
  EXPECT_DOUBLE_EQ(stripeHeightFor(500), 70);
  struct Probe {
    int x, y;
    bool edge;  // on an edge line, else inside the stripe
  };
  struct Case {
    int degrees;
    std::vector<Probe> stripe;               // inside the stripe or on its edges
    std::vector<std::pair<int, int>> clear;  // untouched
  };
  const Case cases[] = {
      // Horizontal: rows 32 to 67, edges centred on y = 32 and y = 68.
      {0,
       {{0, 40, false},
        {199, 60, false},
        {100, 35, false},
        {5, 31, true},
        {195, 32, true},
        {50, 67, true},
        {150, 68, true}},
       {{100, 20}, {100, 79}, {0, 0}, {199, 99}}},
      // Turned a quarter clockwise: columns 82 to 117, edges on x = 82 and x = 118.
      {90,
       {{90, 0, false},
        {110, 99, false},
        {85, 50, false},
        {81, 10, true},
        {82, 90, true},
        {117, 40, true},
        {118, 60, true}},
       {{70, 50}, {130, 50}, {0, 0}, {199, 99}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    const std::string hp = addressWithAngle(c.degrees);
    const Color color = neonColorFromHash(hostPortDigest(hp));
    auto out = renderExportImage(logo, hp, "");
    ASSERT_TRUE(out.ok()) << out.error().message();
    const Image& img = out.value();
    ASSERT_EQ(img.width, 200);
    ASSERT_EQ(img.height, 100);
    for (const Probe& p : c.stripe) {
      SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
      EXPECT_TRUE(isColor(img.at(p.x, p.y), p.edge ? color : Color{0, 0, 0, 160}));
    }
    for (auto [x, y] : c.clear) EXPECT_EQ(img.at(x, y)[3], 0) << x << "," << y;
    // A label fits the smallest stripe: font size 16.2.
    auto labelled = renderExportImage(logo, hp, "relay");
    ASSERT_TRUE(labelled.ok());
    int white = 0;
    for (int y = 0; y < 100; y++) {
      for (int x = 0; x < 200; x++) white += isWhite(labelled.value().at(x, y));
    }
    EXPECT_GT(white, 20);
  }
}

TEST(OverlayTest, FontAndFailures) {
  auto font = loadFontFace(31.5);
  ASSERT_TRUE(font.ok()) << font.error().message();
  EXPECT_DOUBLE_EQ(font.value()->size(), 31.5);
  // DejaVu Sans recommends about 1.16 em between lines.
  EXPECT_GT(font.value()->lineHeight(), 35);
  EXPECT_LT(font.value()->lineHeight(), 38);

  auto bad = renderExportImage("not a PNG at all", kLocalRelay, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("failed to decode embedded logo: "));

  // Bytes that are not UTF-8 still draw (as replacement characters).
  auto odd = CreateExportImage(kLocalRelay, std::string("relay \xff\xfe\xc3"));
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  EXPECT_FALSE(odd.value() == CreateExportImage(kLocalRelay, "").value());
}

}  // namespace
}  // namespace pngpack
