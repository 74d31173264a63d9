// Draws the demo's built-in pictures and writes them beside this file:
//   g++ -std=c++20 -O2 generate.cpp -o /tmp/gen-demo-assets -lwebp && /tmp/gen-demo-assets <this folder>
// Each JPEG is encoded at the best quality that fits its catalogue size and then brought to that
// exact size with a comment segment; the sticker is lossless WebP in the extended container, brought
// to its size with an XMP chunk. Not part of the build: the outputs are committed.

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Channels are doubles on a 0 to 255 scale and may leave that range while a picture is drawn;
// Canvas::bytes() cuts them back at the end.
struct Rgb {
  double r, g, b;
};

// Pixels lie row by row, so (x, y) is element y * w + x: on a 320 wide canvas (10, 2) is element
// 650. at() checks no range, so callers must keep x and y on the canvas.
struct Canvas {
  int w, h;
  std::vector<Rgb> px;
  Canvas(int w, int h, Rgb fill) : w(w), h(h), px(static_cast<std::size_t>(w * h), fill) {}
  Rgb& at(int x, int y) { return px[static_cast<std::size_t>(y * w + x)]; }
  // Tests the centre of each canvas pixel against the shape, so a shape that hangs over the edge
  // is cut off. alpha moves the old colour towards c: a channel of 100 shaded with 200 at 0.6
  // becomes 160.
  void shade(const std::function<bool(double, double)>& inside, Rgb c, double alpha = 1.0) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (inside(x + 0.5, y + 0.5)) {
          auto& p = at(x, y);
          p = {p.r + (c.r - p.r) * alpha, p.g + (c.g - p.g) * alpha, p.b + (c.b - p.b) * alpha};
        }
  }
  // Overwrites rows y0 up to but not including y1. Dividing by one less than the row count lets
  // the last row reach bottom exactly: for 0 to 120, row 119 gives t = 1. The max keeps a one-row
  // band from dividing by zero.
  void gradient(Rgb top, Rgb bottom, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      double t = double(y - y0) / std::max(1, y1 - y0 - 1);
      for (int x = 0; x < w; ++x)
        at(x, y) = {top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
    }
  }
  // A fixed seed gives the same grain on each run. One offset goes to all three channels of a
  // pixel, so the grain is grey; an amount of 14 shifts a channel by -7 to 7.
  void noise(double amount, unsigned seed) {
    std::uint64_t s = seed;
    for (auto& p : px) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // Upper bits are taken because the low bits of a generator that wraps at a power of two
      // repeat after short cycles.
      double n = (double((s >> 33) & 0xffff) / 65535.0 - 0.5) * amount;
      p = {p.r + n, p.g + n, p.b + n};
    }
  }
  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out;
    for (auto& p : px)
      for (double v : {p.r, p.g, p.b}) out.push_back(static_cast<unsigned char>(std::clamp(v, 0.0, 255.0)));
    return out;
  }
};

auto ellipse(double cx, double cy, double rx, double ry) {
  return [=](double x, double y) { return (x - cx) * (x - cx) / (rx * rx) + (y - cy) * (y - cy) / (ry * ry) <= 1; };
}
// The right and bottom edges are left out, so rectangles that share an edge share no pixel.
auto rect(double x0, double y0, double x1, double y1) {
  return [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}
auto ring(double cx, double cy, double r0, double r1) {
  return [=](double x, double y) {
    double d = std::hypot(x - cx, y - cy);
    return d >= r0 && d <= r1;
  };
}

void write_file(const std::string& path, const std::vector<unsigned char>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// stb hands over the encoded JPEG in pieces, so each call appends to the vector behind ctx.
void sink(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(ctx);
  out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

// Walks down from quality 98 and keeps the first result that leaves four bytes for the comment
// segment's marker and length. Ends the program if even quality 5 is too big.
void jpeg(const std::string& dir, const char* name, const Canvas& c, std::size_t target) {
  auto rgb = c.bytes();
  for (int q = 98; q >= 5; --q) {
    std::vector<unsigned char> out;
    stbi_write_jpg_to_func(sink, &out, c.w, c.h, 3, rgb.data(), q);
    if (out.size() + 4 > target) continue;
    // What is missing from the target becomes comment text: with a target of 13612 and 13000
    // encoded bytes, payload is 608, and 13000 + 4 + 608 = 13612.
    std::size_t payload = target - out.size() - 4;
    std::string text = "ovla demo picture: " + std::string(name);
    // The length field is big-endian and counts its own two bytes but not the marker, so payload
    // 608 is written as 610, bytes 02 62. Sixteen bits limit the payload to 65533.
    std::vector<unsigned char> com{0xFF, 0xFE, static_cast<unsigned char>((payload + 2) >> 8),
                                   static_cast<unsigned char>((payload + 2) & 0xFF)};
    for (std::size_t i = 0; i < payload; ++i) com.push_back(i < text.size() ? text[i] : ' ');
    out.insert(out.begin() + 20, com.begin(), com.end());  // after SOI and the 18-byte JFIF APP0
    write_file(dir + "/" + name, out);
    std::printf("%s q=%d %zu bytes\n", name, q, out.size());
    return;
  }
  std::fprintf(stderr, "%s does not fit\n", name);
  std::exit(1);
}

void put32(std::vector<unsigned char>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

void sticker(const std::string& dir, std::size_t target) {
  const int w = 160, h = 160;
  // Zero alpha is transparent, so whatever paint() doesn't touch stays see-through. Later shapes
  // replace earlier ones, which is why the cup comes after the handles.
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w * h * 4), 0);
  auto paint = [&](const std::function<bool(double, double)>& inside, unsigned r, unsigned g, unsigned b) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (inside(x + 0.5, y + 0.5)) {
          auto* p = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
          p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
  };
  paint(ring(80, 62, 38, 50), 222, 170, 30);  // handles
  // The cup narrows downwards: its half-width is 48 at y = 20 and 23.5 at y = 90.
  paint([](double x, double y) { return y >= 20 && y < 90 && std::abs(x - 80) < 48 - (y - 20) * 0.35; }, 245, 196, 40);
  paint(rect(72, 88, 88, 118), 222, 170, 30);     // stem
  paint(rect(48, 118, 112, 140), 120, 72, 40);    // base
  paint(rect(60, 124, 100, 134), 240, 220, 160);  // plate
  paint(ellipse(66, 44, 6, 14), 255, 236, 150);   // shine
  std::uint8_t* encoded = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded);
  // The simple file is RIFF, size, WEBP, "VP8L", size, bitstream.
  std::uint32_t vp8l_size = encoded[16] | encoded[17] << 8 | encoded[18] << 16 | std::uint32_t(encoded[19]) << 24;
  // Skips the 12-byte RIFF header and the 8-byte chunk header. The copy has to be made before
  // WebPFree releases the buffer.
  std::vector<unsigned char> vp8l(encoded + 20, encoded + 20 + vp8l_size);
  WebPFree(encoded);
  (void)n;
  // RIFF chunks start at even offsets, so an odd bitstream gets one zero byte after it, while its
  // size field keeps the odd length.
  std::size_t vp8l_padded = vp8l.size() + (vp8l.size() & 1);
  // RIFF header, whole VP8X chunk, VP8L header and data, XMP header. A 1001-byte bitstream gives
  // 12 + 18 + 8 + 1002 + 8 = 1048, leaving 1734 for XMP at a target of 2782. The sum is even, so
  // an even target needs no padding after XMP.
  std::size_t fixed = 12 + 18 + 8 + vp8l_padded + 8;
  if (fixed > target) {
    std::fprintf(stderr, "sticker does not fit\n");
    std::exit(1);
  }
  std::size_t xmp_len = target - fixed;
  std::vector<unsigned char> out{'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own first 8 bytes: 2774 for a target of 2782.
  put32(out, static_cast<std::uint32_t>(target - 8));
  for (char c : std::string("WEBPVP8X")) out.push_back(c);
  put32(out, 10);
  out.push_back(0x10 | 0x04);  // alpha, XMP
  out.insert(out.end(), {0, 0, 0});
  // The extended header stores width and height less one in 24 bits, little-endian: 160 becomes 9F
  // 00 00.
  for (int v : {w - 1, h - 1})
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  for (char c : std::string("VP8L")) out.push_back(c);
  put32(out, static_cast<std::uint32_t>(vp8l.size()));
  out.insert(out.end(), vp8l.begin(), vp8l.end());
  if (vp8l.size() & 1) out.push_back(0);
  for (char c : std::string("XMP ")) out.push_back(c);
  put32(out, static_cast<std::uint32_t>(xmp_len));
  std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- ovla demo sticker: trophy -->";
  std::string tail = "</x:xmpmeta>";
  // Spaces fill the gap between the opening text and the closing tag, so the tag ends exactly at
  // xmp_len.
  for (std::size_t i = 0; i < xmp_len; ++i) {
    if (i < xmp.size())
      out.push_back(xmp[i]);
    else if (i >= xmp_len - tail.size())
      out.push_back(tail[i - (xmp_len - tail.size())]);
    else
      out.push_back(' ');
  }
  write_file(dir + "/sticker-trophy.webp", out);
  std::printf("sticker-trophy.webp %zu bytes\n", out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  {  // a stapler set in lime jelly on a desk
    Canvas c(320, 240, {150, 110, 70});
    c.gradient({225, 220, 210}, {200, 195, 185}, 0, 120);
    c.shade(rect(0, 120, 320, 240), {140, 100, 62});
    c.shade(ellipse(160, 200, 120, 22), {110, 78, 50}, 0.6);
    c.shade(rect(70, 70, 250, 200), {120, 220, 90}, 0.75);
    c.shade(rect(70, 70, 250, 84), {190, 250, 160}, 0.6);
    c.shade(rect(100, 130, 220, 160), {60, 60, 68});
    c.shade(rect(104, 116, 212, 134), {90, 90, 100});
    c.shade(rect(200, 118, 215, 160), {40, 40, 45});
    // A second, thinner layer over the whole block tints the stapler too: its body colour {60, 60,
    // 68} becomes about {81, 119.5, 75.7}.
    c.shade(rect(70, 70, 250, 200), {120, 230, 90}, 0.35);
    c.noise(14, 1);
    jpeg(dir, "stapler-jello.jpg", c, 13612);
  }
  {  // a watercolour of an office park
    Canvas c(320, 240, {200, 220, 240});
    c.gradient({150, 190, 235}, {220, 235, 245}, 0, 150);
    c.shade(rect(0, 150, 320, 240), {120, 170, 95});
    c.shade(rect(40, 70, 150, 160), {205, 190, 170});
    c.shade(rect(170, 90, 280, 160), {190, 200, 210});
    for (int i = 0; i < 6; ++i) c.shade(rect(50 + i * 16, 80, 60 + i * 16, 150), {120, 150, 190}, 0.5);
    c.shade(ellipse(200, 200, 80, 18), {90, 140, 200}, 0.8);
    c.shade(ellipse(30, 140, 18, 30), {70, 130, 70}, 0.8);
    c.shade(ellipse(300, 145, 16, 26), {70, 130, 70}, 0.8);
    c.noise(30, 2);
    jpeg(dir, "office-park-watercolour.jpg", c, 12582);
  }
  {  // a grey cat
    Canvas c(320, 240, {235, 225, 205});
    c.shade(ellipse(160, 175, 90, 60), {128, 128, 132});
    c.shade(ellipse(160, 100, 60, 52), {140, 140, 144});
    // The ears are triangles with the tip at y = 40, widening by 0.6 to both sides per row.
    c.shade([](double x, double y) { return y > 40 && y < 75 && std::abs(x - 122) < (y - 40) * 0.6; }, {140, 140, 144});
    c.shade([](double x, double y) { return y > 40 && y < 75 && std::abs(x - 198) < (y - 40) * 0.6; }, {140, 140, 144});
    c.shade(ellipse(138, 95, 9, 11), {190, 210, 90});
    c.shade(ellipse(182, 95, 9, 11), {190, 210, 90});
    c.shade(ellipse(138, 95, 3, 9), {20, 20, 20});
    c.shade(ellipse(182, 95, 3, 9), {20, 20, 20});
    c.shade(ellipse(160, 118, 6, 4), {220, 150, 160});
    c.noise(10, 3);
    jpeg(dir, "pebble.jpg", c, 8958);
  }
  {  // a beet field
    Canvas c(320, 240, {0, 0, 0});
    c.gradient({170, 205, 240}, {230, 235, 240}, 0, 90);
    c.gradient({110, 80, 55}, {80, 55, 35}, 90, 240);
    for (int row = 0; row < 8; ++row) {
      // Rows move apart towards the viewer: y is 100, 119, 140 and so on up to 275. shade() drops
      // what falls below the canvas.
      double y = 100 + row * 18 + row * row;
      for (int k = 0; k < 14 + row * 2; ++k) {
        double x = (k + 0.5) * 320.0 / (14 + row * 2);
        double s = 2 + row;
        c.shade(ellipse(x, y, s * 1.4, s), {60, 150, 60});
        c.shade(ellipse(x, y + s, s * 0.8, s * 0.7), {140, 30, 80});
      }
    }
    c.noise(26, 4);
    jpeg(dir, "beet-field.jpg", c, 22087);
  }
  {  // a pot of chili
    Canvas c(320, 240, {60, 60, 70});
    c.shade(rect(0, 170, 320, 240), {120, 90, 60});
    c.shade(ellipse(160, 150, 120, 70), {50, 50, 55});
    c.shade(ellipse(160, 110, 110, 30), {30, 30, 32});
    c.shade(ellipse(160, 112, 100, 24), {170, 50, 30});
    // The remainders scatter 40 pieces without a random generator, x from 80 to 239 and y from 100
    // to 123; each third piece is pale.
    for (int i = 0; i < 40; ++i)
      c.shade(ellipse(80 + (i * 37) % 160, 100 + (i * 13) % 24, 5, 3), i % 3 ? Rgb{120, 40, 30} : Rgb{230, 200, 120});
    c.shade(rect(20, 120, 45, 135), {40, 40, 40});
    c.shade(rect(275, 120, 300, 135), {40, 40, 40});
    c.noise(28, 5);
    jpeg(dir, "chili-pot.jpg", c, 21789);
  }
  {  // a pretzel
    Canvas c(320, 240, {240, 230, 210});
    c.shade(rect(0, 0, 320, 240), {230, 215, 190}, 0.5);
    c.shade(ring(115, 110, 38, 58), {165, 95, 40});
    c.shade(ring(205, 110, 38, 58), {165, 95, 40});
    // The two strands mirror each other and cross at (160, 160).
    c.shade([](double x, double y) { return y > 120 && y < 200 && std::abs((x - 160) - (y - 160) * 0.9) < 12; },
            {165, 95, 40});
    c.shade([](double x, double y) { return y > 120 && y < 200 && std::abs((x - 160) + (y - 160) * 0.9) < 12; },
            {165, 95, 40});
    for (int i = 0; i < 60; ++i)
      c.shade(rect(70 + (i * 53) % 180, 60 + (i * 29) % 120, 73 + (i * 53) % 180, 63 + (i * 29) % 120),
              {250, 250, 250});
    c.noise(30, 6);
    jpeg(dir, "pretzel.jpg", c, 20456);
  }
  sticker(dir, 2782);
}
