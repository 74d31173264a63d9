#pragma once
// A text as a QR code drawn with block characters, white on black whatever the terminal's own
// colours, for the phone's camera to scan from the terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovla::backend {

// A QR code's modules, row by row from the top; true is dark.
struct QrMatrix {
  std::size_t width = 0;
  std::vector<bool> dark;
  bool at(std::size_t row, std::size_t column) const { return dark[row * width + column]; }
};

// The text's bytes as a QR code (model 2) at error-correction level M in the smallest version that
// holds them, segment modes and mask chosen by the encoder. Nothing when the text does not fit
// version 40 or the encoder fails.
std::optional<QrMatrix> qr_encode(std::string_view text);

// The drawn code: each line shows two module rows with a quiet zone of 4 light modules around
// the code, between the colour escape (24-bit white on black when `truecolor`, else bright white
// on black) and a reset, ending in a line feed. The empty text when the text cannot be encoded.
std::string qr_terminal_text(std::string_view text, bool truecolor);

}  // namespace ovla::backend
