// QR Code images: libqrencode for the symbol, libpng for the picture.
#include "webui/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "core/identity.h"

namespace vs {

namespace {

// The server's plain-text error: the message and a line feed.
void plainError(http::Response& res, int status, const std::string& text) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setStatus(status);
  res.write(text + "\n");
}

// The image of `text` as the reply, or a 500 "qr failed".
void writePNGReply(http::Response& res, const std::string& text) {
  std::string png;
  // Nothing has been written to the reply yet, so a failure can still become an error reply.
  if (!qrPNG(text, 256, png)) {
    plainError(res, 500, "qr failed");
    return;
  }
  res.setHeader("Content-Type", "image/png");
  // The address or pairing link can change while the URL stays the same, so a cached picture must
  // be checked again before use.
  res.setHeader("Cache-Control", "no-cache");
  res.write(png);
}

constexpr int kQuietZone = 4;  // modules of white around the symbol

// libpng calls this once per piece of output, so it must append; the pointer is the string given
// to png_set_write_fn.
void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// An 8-bit grey image, rows top to bottom, as PNG bytes.
bool encodeGrayPNG(const std::vector<unsigned char>& pixels, int size, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  out.clear();
  // libpng reports errors by jumping back here, past any destructors. Objects that own memory must
  // therefore not be created between this point and the end. After a failure out may hold part of
  // an image.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(size)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool qrPNG(const std::string& text, int size, std::string& png) {
  if (size <= 0) return false;
  // Version 0 lets the library take the smallest symbol that fits; a text too long for any gives
  // null.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                     &QRcode_free);
  if (!qr) return false;
  const int w = qr->width;
  const int total = w + 2 * kQuietZone;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * static_cast<size_t>(size), 0xFF);
  auto dark = [&](int mx, int my) {
    mx -= kQuietZone;
    my -= kQuietZone;
    if (mx < 0 || my < 0 || mx >= w || my >= w) return false;
    // The lowest bit of each libqrencode byte is the colour; the other bits tell the module's
    // role.
    return (qr->data[my * w + mx] & 1) != 0;
  };
  // A 25-module symbol at 256 pixels: total 33, scale 7, offset 12, so its first dark module can
  // start at pixel 12 + 4 * 7 = 40.
  const int scale = size / total;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int mx, my;
      if (scale >= 1) {
        // Whole pixels per module, the symbol centred.
        int offset = (size - total * scale) / 2;
        if (x < offset || y < offset) continue;
        mx = (x - offset) / scale;
        my = (y - offset) / scale;
      } else {
        // Fewer pixels than modules: each pixel takes the module its position scales down to, so
        // some modules are skipped.
        mx = x * total / size;
        my = y * total / size;
      }
      if (dark(mx, my)) pixels[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] = 0;
    }
  }
  return encodeGrayPNG(pixels, size, png);
}

void writeQR(http::Response& res) { writePNGReply(res, localURL()); }

void writePairQR(http::Response& res, RelayClient& relay) {
  std::string link = relay.hostedPairLink();
  if (link.empty()) {
    plainError(res, 404, "no pair");
    return;
  }
  writePNGReply(res, link);
}

}  // namespace vs
