// The QR images of the page.
#include "webui/qr.h"

#include <gtest/gtest.h>

#include <string>

using namespace vs;

namespace {

TEST(QRTest, ImagesAreExactly256Square) {
  for (const std::string& text : {std::string("http://192.168.1.5:8899"), std::string(600, 'x')}) {
    std::string png;
    ASSERT_TRUE(qrPNG(text, 256, png)) << text.size();
    ASSERT_GT(png.size(), 24u);
    // Width and height follow the 8-byte signature and the chunk's length and type. 00 00 01 00 is
    // 256; the explicit length keeps the zero bytes.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  }
}

}  // namespace
