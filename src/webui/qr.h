// QR images for the page: the computer's LAN address and the pairing link.
#pragma once
#include <string>

#include "core/http/http.h"
#include "relay/client.h"

namespace vs {

// Encodes text as a QR Code (level M) in a size x size PNG image.
bool qrPNG(const std::string& text, int size, std::string& png);
// GET /api/ui/qr: the computer's LAN address (localURL()) as a 256x256 PNG.
void writeQR(http::Response& res);
// GET /api/ui/pair-qr: the hosted code's pairing link as a 256x256 PNG,
// 404 "no pair" when no code is hosted.
void writePairQR(http::Response& res, RelayClient& relay);

}  // namespace vs
