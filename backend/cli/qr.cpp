/*
 * Encodes text with libqrencode and draws the module matrix for a terminal, packing two module
 * rows into each text line. qr_encode copies the library's result into a QrMatrix, so nothing the
 * library allocated outlives the call. qr_terminal_text then reads that matrix through a lookup
 * that treats every position outside it as light, which is how the quiet zone appears without
 * being stored.
 */
#include "backend/cli/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace ovla::backend {
namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kTruecolor = "\x1b[38;2;255;255;255;48;2;0;0;0m";
constexpr std::string_view kBasicColour = "\x1b[97;40m";
constexpr std::string_view kReset = "\x1b[0m";

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrMatrix> qr_encode(std::string_view text) {
  std::unique_ptr<QRcode, QrFree> code;
  if (text.find('\0') == std::string_view::npos) {
    // A string_view need not end in a NUL, which the C-string call requires. Text containing a NUL
    // would be cut short there, so it takes the branch that passes a length.
    const std::string terminated(text);
    // Version 0: the smallest that fits; the encoder splits the text into its best segments.
    code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code || code->width <= 0) return std::nullopt;
  QrMatrix matrix;
  matrix.width = static_cast<std::size_t>(code->width);
  matrix.dark.resize(matrix.width * matrix.width);
  // Only the lowest bit of a libqrencode module is its colour; the higher bits describe its role.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::string qr_terminal_text(std::string_view text, bool truecolor) {
  auto matrix = qr_encode(text);
  if (!matrix) return {};
  const int w = static_cast<int>(matrix->width);
  auto dark = [&](int row, int column) {
    if (row < 0 || column < 0 || row >= w || column >= w) return false;
    return matrix->at(static_cast<std::size_t>(row), static_cast<std::size_t>(column));
  };
  const std::string_view colour = truecolor ? kTruecolor : kBasicColour;
  // Rounds up, since w is odd: w = 21 gives (21 + 8 + 1) / 2 = 15 lines for 29 rows, and the last
  // lower half falls outside the code and is light.
  const int lines = (w + 2 * kQuietZone + 1) / 2;
  std::string out;
  // A block character takes 3 bytes in UTF-8; the 5 are the reset's 4 and the line feed.
  out.reserve(static_cast<std::size_t>(lines) * (colour.size() + 3 * static_cast<std::size_t>(w + 8) + 5));
  for (int k = 0; k < lines; ++k) {
    const int upper = 2 * k - kQuietZone;
    const int lower = upper + 1;
    out += colour;
    for (int column = -kQuietZone; column < w + kQuietZone; ++column) {
      const bool up = dark(upper, column);
      const bool down = dark(lower, column);
      if (!up && !down) {
        out += "\u2588";  // both light: full block in the white foreground
      } else if (!up && down) {
        out += "\u2580";  // light over dark
      } else if (up && !down) {
        out += "\u2584";  // dark over light
      } else {
        out += ' ';  // both dark: the black background
      }
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace ovla::backend
