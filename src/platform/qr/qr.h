// QR codes (ISO/IEC 18004) drawn as PNG images, for addresses that a phone should open by
// scanning: the till's network address, an authenticator app's provisioning address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kov::qr {

enum class Level { L, M, Q, H };  // error correction: about 7, 15, 25 and 30 % of the symbol

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb BLACK{0, 0, 0};
inline constexpr Rgb WHITE{255, 255, 255};

// The modules of an encoded symbol: width x width, row by row, true for dark.
struct Symbol {
  int version = 0;  // 1..40; width is 17 + 4 * version
  int width = 0;
  std::vector<bool> dark;
  bool is_dark(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// Encodes text (bytes, UTF-8 for text) in the smallest version from min_version up that holds it
// at the given level. The encoder chooses the segmentation and mask. Throws std::invalid_argument
// when the text is empty or fits no version, or an argument is out of range.
Symbol encode(std::string_view text, Level level = Level::M, int min_version = 1);

struct Options {
  Level level = Level::M;
  int box_size = 10;  // pixels per module, at least 1
  int border = 4;     // quiet zone in modules on every side (the standard asks for 4)
  Rgb fill = BLACK;   // dark modules
  Rgb back = WHITE;   // light modules and quiet zone
  int min_version = 1;
};

// An 8-bit RGB PNG of (width + 2 * border) * box_size pixels square, as bytes.
std::string png(const Symbol& symbol, const Options& options = {});
std::string png(std::string_view text, const Options& options = {});

}  // namespace kov::qr
