/*
 * Computes the large logo and the name banner as grids of cells, without touching the screen. Both
 * paint onto an `ArtCanvas` and end in `canvas_to_grid`, which gets the choice between palette
 * indices and RGB. `welcome_scene` derives the lamp's pulse from the phase once and hands it to
 * the tower and the beam, so the two brighten together. Solid shapes are set as pixels, two to a
 * cell's height; beam, waves and stars are dots, twice as fine in both directions. The same
 * colouring and phase give the same picture.
 */
#include "app/views/welcome_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ovla::app::views {
namespace {

// The suffix names the background, not the shade: the `_light` colours are the darker ones, so
// that they stand out on a light background.
constexpr ArtRgb lamp_light{236, 160, 40};
constexpr ArtRgb lamp_dark{255, 240, 170};
constexpr ArtRgb white_light{172, 176, 188};
constexpr ArtRgb white_dark{235, 235, 240};
constexpr ArtRgb red_band{210, 60, 60};

ArtRgb scaled(ArtRgb c, double w) { return {art_channel(c.r * w), art_channel(c.g * w), art_channel(c.b * w)}; }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// A small generator with a fixed sequence for each seed, so the stars keep their places from frame
// to frame.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The upper 32 bits divided by 2^32, which gives a value from 0 up to but not including 1.
  double unit() { return double(next() >> 32) / 4294967296.0; }
};

void scene_pixels(ArtCanvas& canvas, const LogoColouring& colouring, ArtRgb lamp, double s1) {
  constexpr ArtRgb roof{150, 40, 45};
  constexpr ArtRgb roof_base{170, 45, 50};
  constexpr ArtRgb gallery{60, 60, 70};
  canvas.set_pixel(20, 1, roof);
  for (int x = 19; x <= 21; ++x) canvas.set_pixel(x, 2, roof);
  for (int x = 18; x <= 22; ++x) canvas.set_pixel(x, 3, roof_base);
  // The lamp never goes out: its share of the mix runs from 0.82 at s1 = 0 to 1 at s1 = 1.
  const double g = std::min(1.0, (0.4 * s1 + 0.6) * 0.45 + 0.55);
  const ArtRgb lit = art_mix(colouring.background, lamp, g);
  for (int y = 4; y <= 6; ++y) {
    for (int x = 19; x <= 21; ++x) canvas.set_pixel(x, y, lit);
  }
  for (int x = 17; x <= 23; ++x) canvas.set_pixel(x, 7, gallery);

  const ArtRgb white = colouring.light ? white_light : white_dark;
  for (int y = 8; y <= 22; ++y) {
    // The tower widens downwards, from 2 pixels either side of column 20 at row 8 to 4.2 at row
    // 22. Bands are 3 rows high, starting and ending in red.
    const double half = 2 + 2.2 * (y - 8) / 14.0;
    const ArtRgb band = ((y - 8) / 3) % 2 == 0 ? red_band : white;
    for (int x = art_nearest(20 - half); x <= art_nearest(20 + half) && x < 40; ++x) {
      // Only the right half is shaded, falling to about 0.65 at the edge; left of the centre the
      // factor stays 1.
      const double w = clamp01(1 - 0.35 * std::max(0.0, (x - 20) / std::max(half, 1.0)));
      canvas.set_pixel(x, y, scaled(band, w));
    }
  }

  struct RockRow {
    int y, x0, x1, e0;
  };
  for (const RockRow& rock : {RockRow{23, 13, 27, 114}, RockRow{24, 11, 29, 101}, RockRow{25, 9, 31, 88}}) {
    for (int x = rock.x0; x <= rock.x1; ++x) {
      // Equals 7x + y, so the three shades 0.6, 0.8 and 1.0 alternate along a row and shift by one
      // column on the next. Row 23 starts with 114, 121, 128, remainders 0, 1, 2.
      const int e = rock.e0 + 7 * (x - rock.x0);
      const double w = 0.6 + 0.2 * (e % 3);
      canvas.set_pixel(x, rock.y, {art_channel(95 * w), art_channel(95 * w), art_channel(105 * w)});
    }
  }
}

void scene_beam(ArtCanvas& canvas, const LogoColouring& colouring, ArtRgb lamp, double s1, double t) {
  // The beam turns with the same angle as the pulse: longest to either side when the sine is 0,
  // and shrunk to nothing when the lamp is brightest. Its sign picks the side.
  const double dx = 38 * std::cos(1.4 * t);
  const double adx = std::fabs(dx);
  if (adx <= 1) return;
  const double p = 0.45 + 0.55 * s1;
  const ArtRgb far = art_mix(colouring.background, lamp, std::min(1.0, 0.2 * p));
  const int h = static_cast<int>(std::floor(adx / 7 + 2));
  for (int d = -h; d <= h; ++d) {
    const double spread = std::abs(d) / (adx / 7 + 3);
    // Falls from 0.3 on the axis but stays above 0.2, between the stars' 0.05 and the waves' 0.5.
    const double priority = 0.3 - 0.1 * spread;
    const ArtRgb near = art_mix(colouring.background, lamp, clamp01((1 - 0.6 * spread) * p));
    // More steps than the longer extent in dots, so neighbouring points lie less than one dot
    // apart and the ray has no gaps; n is also never 0.
    const int n = static_cast<int>(std::floor(std::max(adx, double(std::abs(d))))) + 1;
    for (int i = 0; i <= n; ++i) {
      const double f = double(i) / n;
      // Dot (41, 10) lies in pixel (20, 5), the middle of the lamp.
      canvas.put_dot(art_nearest(dx * f + 41), art_nearest(d * f + 10), art_mix(near, far, f), priority);
    }
  }
}

void scene_waves(ArtCanvas& canvas, double t) {
  for (int x = 0; x < 80; ++x) {
    canvas.put_dot(x, art_nearest(1.2 * std::sin(0.18 * x + 2 * t) + 44), {35, 95, 180}, 0.5);
    canvas.put_dot(x, art_nearest(1.2 * std::sin(0.18 * x + 2.6 * t + 1.7) + 47), {60, 140, 225}, 0.5);
  }
}

void scene_stars(ArtCanvas& canvas, const LogoColouring& colouring, double t) {
  SplitMix64 random{7};
  for (int star = 0; star < 14; ++star) {
    // Four separate statements fix the order of the draws; as arguments of one call their order
    // would be unspecified and the stars could move.
    const double u1 = random.unit();
    const double u2 = random.unit();
    const double u3 = random.unit();
    const double u4 = random.unit();
    // Each star twinkles between 0.25 and 1 at its own speed and offset, so none vanishes
    // entirely.
    const double k = (std::sin((2 * u4 + 1) * t + 6.3 * u3) * 0.5 + 0.5) * 0.75 + 0.25;
    canvas.put_dot(art_nearest(80 * u1), art_nearest(22 * u2), art_mix(colouring.background, {190, 190, 225}, k), 0.05);
  }
}

// The four glyphs of the name, 5 columns × 7 rows each ('#' lit).
constexpr std::array<std::array<const char*, 7>, 4> banner_font{{
    {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."},  // o
    {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."},  // v
    {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."},  // l
    {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"},  // a
}};

}  // namespace

ArtGrid welcome_scene(const LogoColouring& colouring, double t) {
  ArtCanvas canvas(40, 13);
  const ArtRgb lamp = colouring.light ? lamp_light : lamp_dark;
  const double s1 = std::max(0.0, std::sin(1.4 * t));
  scene_pixels(canvas, colouring, lamp, s1);
  scene_beam(canvas, colouring, lamp, s1, t);
  scene_waves(canvas, t);
  if (!colouring.light) scene_stars(canvas, colouring, t);
  return canvas_to_grid(canvas, colouring.palette_256);
}

ArtGrid name_banner(const LogoColouring& colouring, std::uint16_t scale) {
  // The upper limit is 2849, and 23 · 2849 = 65527 still fits the 16-bit canvas width.
  const int s = std::clamp<int>(scale, 1, 0xFFFF / 23);
  const ArtRgb s0 = colouring.light ? ArtRgb{226, 146, 36} : ArtRgb{255, 235, 170};
  const ArtRgb s1 = colouring.light ? ArtRgb{210, 60, 55} : ArtRgb{235, 90, 80};
  const ArtRgb s2 = colouring.light ? ArtRgb{70, 100, 200} : ArtRgb{120, 150, 230};
  const int width = 23 * s;
  // Two pixel rows share a cell, rounded up: scale 1 gives 4 rows, scale 2 gives 7.
  const int rows = (7 * s + 1) / 2;
  ArtCanvas canvas(static_cast<std::uint16_t>(std::min(width, 0xFFFF)),
                   static_cast<std::uint16_t>(std::min(rows, 0xFFFF)));
  for (int k = 0; k < 4; ++k) {
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 5; ++c) {
        if (banner_font[k][r][c] != '#') continue;
        for (int y = r * s; y < r * s + s; ++y) {
          // A glyph takes 6 columns with its gap; the last one has none, hence 4 · 6 − 1 = 23.
          for (int x = 6 * s * k + c * s; x < 6 * s * k + c * s + s; ++x) {
            // The gradient spans the whole name, not each letter. At scale 1 column 11 gives u =
            // 0.5, the middle colour `s1`. Downwards the colour darkens, to about 0.74 in the last
            // row.
            const double u = std::min(1.0, double(x) / std::max(width - 1, 1));
            const ArtRgb base = u < 0.5 ? art_mix(s0, s1, 2 * u) : art_mix(s1, s2, 2 * u - 1);
            canvas.set_pixel(x, y, scaled(base, clamp01(1 - 0.3 * y / (7.0 * s))));
          }
        }
      }
    }
  }
  return canvas_to_grid(canvas, colouring.palette_256);
}

}  // namespace ovla::app::views
