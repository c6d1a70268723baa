/*
 * Encodes a text with libqrencode and turns the symbol's one byte per module into rows of '0' and
 * '1'.
 */
#include "kiosk/qr_code.h"

#include <qrencode.h>

#include <memory>

std::vector<std::string> qrModules(const std::string& text) {
  std::vector<std::string> rows;
  if (text.empty()) return rows;
  // Version 0 lets the library choose the smallest symbol that fits; the deleter frees it on every
  // return.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!symbol) return rows;
  const int width = symbol->width;
  for (int y = 0; y < width; ++y) {
    std::string row(static_cast<std::size_t>(width), '0');
    for (int x = 0; x < width; ++x) {
      // The lowest bit of each byte is the module's colour.
      if (symbol->data[y * width + x] & 1)
        row[static_cast<std::size_t>(x)] = '1';
    }
    rows.push_back(std::move(row));
  }
  return rows;
}
