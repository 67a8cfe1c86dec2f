// Draws the emblem of orv-relay, assets/logo.png: a 500 x 500 picture with a transparent
// background, a rounded frame and a relay hub with three linked nodes, in glowing blue and
// cyan outlines. Run once; the PNG it writes is committed, this program is how it was made:
//
//   cmake --build build --target make_logo && ./build/assets/make_logo assets/logo.png
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int kSize = 500;
constexpr double kPi = 3.14159265358979323846;

struct RGB {
  double r, g, b;
};

constexpr RGB kBlue = {0.16, 0.44, 1.00};
constexpr RGB kCyan = {0.00, 0.88, 1.00};

// Strokes the path that `trace` builds as a neon tube: wide, faint halos of `glow` under a
// thin bright core that is `glow` lightened toward white.
void neon(cairo_t* cr, const std::function<void()>& trace, RGB glow, double core) {
  struct Layer {
    double width, alpha;
  };
  const Layer halos[] = {{34, 0.035}, {24, 0.06}, {16, 0.10}, {10, 0.18}, {6, 0.38}};
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const Layer& l : halos) {
    cairo_new_path(cr);
    trace();
    cairo_set_source_rgba(cr, glow.r, glow.g, glow.b, l.alpha);
    cairo_set_line_width(cr, l.width * core / 3.0);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  trace();
  cairo_set_source_rgba(cr, 0.55 + 0.45 * glow.r, 0.75 + 0.25 * glow.g, 1.0, 1.0);
  cairo_set_line_width(cr, core);
  cairo_stroke(cr);
}

void roundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, kPi / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  const double c = kSize / 2.0;

  // The frame: a rounded square with a second, fainter one inside it.
  neon(
      cr, [&] { roundedSquare(cr, 48, 48, kSize - 96, 84); }, kBlue, 4.0);
  neon(
      cr, [&] { roundedSquare(cr, 74, 74, kSize - 148, 62); }, kBlue, 1.6);

  // The orbit the nodes sit on, broken where the nodes are.
  const double orbit = 132, node = 26, hub = 38;
  const double nodeAngles[] = {-kPi / 2, kPi / 6, 5 * kPi / 6};
  for (int i = 0; i < 3; i++) {
    const double gap = std::asin((node + 10) / orbit);
    const double from = nodeAngles[i] + gap;
    const double to = nodeAngles[(i + 1) % 3] - gap + (i == 2 ? 2 * kPi : 0);
    neon(
        cr, [&] { cairo_arc(cr, c, c, orbit, from, to); }, kCyan, 3.0);
  }

  // Spokes from the hub to each node, and the nodes themselves.
  for (double a : nodeAngles) {
    const double ca = std::cos(a), sa = std::sin(a);
    neon(
        cr,
        [&] {
          cairo_move_to(cr, c + ca * (hub + 10), c + sa * (hub + 10));
          cairo_line_to(cr, c + ca * (orbit - node - 10), c + sa * (orbit - node - 10));
        },
        kBlue, 3.0);
    neon(
        cr, [&] { cairo_arc(cr, c + ca * orbit, c + sa * orbit, node, 0, 2 * kPi); }, kCyan, 3.5);
  }

  // The hub: a ring with a chevron pointing onward, the relay passing a message on.
  neon(
      cr, [&] { cairo_arc(cr, c, c, hub, 0, 2 * kPi); }, kCyan, 4.0);
  neon(
      cr,
      [&] {
        cairo_move_to(cr, c - 10, c - 16);
        cairo_line_to(cr, c + 8, c);
        cairo_line_to(cr, c - 10, c + 16);
      },
      kCyan, 4.0);

  cairo_destroy(cr);
  const cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "write %s: %s\n", argv[1], cairo_status_to_string(st));
    return 1;
  }
  return 0;
}
