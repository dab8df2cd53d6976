// Draws the application icon: usage draw_icon OUT.png [SIZE]
//
// A SIZE x SIZE RGBA PNG (512 by default, the one built into the program): a
// rounded cinnabar tile (transparent outside its corners) carrying a white
// upload arrow over a small tray. Shapes are signed-distance functions on a
// 512-unit canvas, sampled 4x4 per pixel for anti-aliased edges; a smaller
// icon samples the same canvas more coarsely, so every size is drawn sharp
// rather than scaled down from another.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSize = 512;   // the canvas, in shape units
constexpr int kSamples = 4;  // per axis

struct Vec {
  double x, y;
};

Vec sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
double len(Vec a) { return std::sqrt(dot(a, a)); }

// Distance from p to the segment a-b (a capsule of radius r is "< r").
double segment(Vec p, Vec a, Vec b) {
  Vec pa = sub(p, a), ba = sub(b, a);
  double h = std::clamp(dot(pa, ba) / dot(ba, ba), 0.0, 1.0);
  return len({pa.x - ba.x * h, pa.y - ba.y * h});
}

// Signed distance to the tile: a square centred in the canvas with round corners.
double tile(Vec p) {
  const double half = 232, radius = 104;
  Vec q{std::fabs(p.x - kSize / 2.0) - (half - radius), std::fabs(p.y - kSize / 2.0) - (half - radius)};
  Vec outside{std::max(q.x, 0.0), std::max(q.y, 0.0)};
  return len(outside) + std::min(std::max(q.x, q.y), 0.0) - radius;
}

// Signed distance to the white glyph: round-capped strokes of one width.
double glyph(Vec p) {
  const double stroke = 23;  // half the line width
  const Vec tip{256, 118}, shaftEnd{256, 318};
  const Vec headLeft{172, 202}, headRight{340, 202};
  const Vec trayTopLeft{146, 330}, trayBottomLeft{146, 392};
  const Vec trayTopRight{366, 330}, trayBottomRight{366, 392};
  double d = segment(p, tip, shaftEnd);
  d = std::min(d, segment(p, tip, headLeft));
  d = std::min(d, segment(p, tip, headRight));
  d = std::min(d, segment(p, trayTopLeft, trayBottomLeft));
  d = std::min(d, segment(p, trayBottomLeft, trayBottomRight));
  d = std::min(d, segment(p, trayBottomRight, trayTopRight));
  return d - stroke;
}

double smoothstep(double e0, double e1, double x) {
  double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

struct Pixel {
  double r, g, b, a;
};

// One output pixel; `scale` is canvas units per pixel (1 at 512 pixels, so
// the built-in icon comes out exactly as it always has).
Pixel shade(int px, int py, double scale) {
  double tileCover = 0, glyphCover = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      Vec p{(px + (sx + 0.5) / kSamples) * scale, (py + (sy + 0.5) / kSamples) * scale};
      if (tile(p) < 0) {
        tileCover += 1;
        if (glyph(p) < 0) glyphCover += 1;
      }
    }
  }
  const double n = kSamples * kSamples;
  tileCover /= n;
  glyphCover /= n;
  if (tileCover == 0) return {0, 0, 0, 0};

  // Cinnabar #c43a2b, a touch lighter at the top and deeper at the bottom.
  Vec c{(px + 0.5) * scale, (py + 0.5) * scale};
  double light = 1.08 - 0.16 * (c.y / kSize);
  Pixel base{std::min(1.0, 0xc4 / 255.0 * light), 0x3a / 255.0 * light, 0x2b / 255.0 * light, 1};
  // A soft shadow below the glyph lifts it off the tile.
  double shadow = 0.22 * (1 - smoothstep(-4, 14, glyph({c.x, c.y - 7})));
  for (double* ch : {&base.r, &base.g, &base.b}) *ch *= 1 - shadow;
  // A faint inner rim along the tile edge.
  double rim = 0.10 * (1 - smoothstep(0, 3, -tile(c)));
  for (double* ch : {&base.r, &base.g, &base.b}) *ch = *ch * (1 - rim) + rim;

  Pixel out;
  out.r = base.r + (1 - base.r) * glyphCover;
  out.g = base.g + (1 - base.g) * glyphCover;
  out.b = base.b + (1 - base.b) * glyphCover;
  out.a = tileCover;
  return out;
}

unsigned char byte(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

}  // namespace

// Writes size x size RGBA pixels as a PNG file; false on any failure (the
// file is then removed). Kept apart from main so that nothing of main's
// lives between libpng's setjmp and its longjmp.
bool writePNG(const char* path, const std::vector<unsigned char>& px, int size) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(path);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &px[static_cast<size_t>(y) * size * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

int main(int argc, char** argv) {
  const int size = argc == 3 ? std::atoi(argv[2]) : kSize;
  if ((argc != 2 && argc != 3) || size < 16 || size > 1024) {
    std::fprintf(stderr, "usage: %s OUT.png [SIZE 16..1024]\n", argv[0]);
    return 2;
  }
  const double scale = static_cast<double>(kSize) / size;
  std::vector<unsigned char> px(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      Pixel p = shade(x, y, scale);
      unsigned char* o = &px[(static_cast<size_t>(y) * size + x) * 4];
      o[0] = byte(p.r), o[1] = byte(p.g), o[2] = byte(p.b), o[3] = byte(p.a);
    }
  }
  return writePNG(argv[1], px, size) ? 0 : 1;
}
