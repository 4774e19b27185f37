/*
 * Checks QR encoding and PNG rendering through encode() and png(). The encoding tests read the
 * module grid directly. The PNG tests read header fields at fixed byte offsets, or decode the
 * whole image with libpng and compare its pixels with the grid that a separate encode() call gives
 * for the same text and level.
 */
#include "platform/qr/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace kov::qr {
namespace {

// A decoded 8-bit RGB image, read back with libpng.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 3. The cast
  // widens y before the multiplication. Coordinates are not range-checked; callers must stay
  // inside the image.
  Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  }
};

Image decode(const std::string& bytes) {
  png_image img;
  // The simplified libpng API needs a zeroed struct with its version set before the read begins;
  // on failure it leaves the reason in img.message.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    throw std::runtime_error(img.message);
  }
  img.format = PNG_FORMAT_RGB;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  // PNG_IMAGE_SIZE depends on the format, so img.format must be set before this line.
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 selects tightly packed rows, which is the layout Image::at() indexes.
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr))
    throw std::runtime_error(img.message);
  return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Where char is signed, a byte such as 0x90 would sign-extend and set the upper bits of the
  // result, hence the casts through unsigned char. The caller guarantees four bytes from at.
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | static_cast<unsigned char>(s[at + 3]);
}

TEST(QrEncode, SmallestVersionForTheLevel) {
  // Lower-case letters go in byte mode. Byte capacities: version 1 holds 17/14/11/7 bytes at
  // L/M/Q/H, version 2 holds 32/26/20/14, version 3 at H holds 24.
  const struct {
    const char* text;
    Level level;
    int version;
  } cases[] = {
      {"abcdefghijklmn", Level::L, 1},       {"abcdefghijklmn", Level::M, 1},
      {"abcdefghijklmn", Level::Q, 2},       {"abcdefghijklmn", Level::H, 2},
      {"abcdefghijklmnopqrst", Level::L, 2}, {"abcdefghijklmnopqrst", Level::Q, 2},
      {"abcdefghijklmnopqrst", Level::H, 3}, {"HELLO WORLD", Level::Q, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Symbol s = encode(c.text, c.level);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.width, 17 + 4 * c.version);
    EXPECT_EQ(s.dark.size(), static_cast<std::size_t>(s.width * s.width));
  }
}

TEST(QrEncode, MinimumVersionIsHonoured) { EXPECT_EQ(encode("A", Level::L, 5).version, 5); }

TEST(QrEncode, FinderPatternsAndDarkModuleAreInPlace) {
  Symbol s = encode("http://192.168.1.20:8080", Level::L);
  const int w = s.width;
  // Top-left, top-right and bottom-left finders: dark outer corner and centre, light inner ring.
  for (auto [ox, oy] : {std::pair{0, 0}, {w - 7, 0}, {0, w - 7}}) {
    EXPECT_TRUE(s.is_dark(ox, oy));
    EXPECT_TRUE(s.is_dark(ox + 6, oy + 6));
    EXPECT_TRUE(s.is_dark(ox + 3, oy + 3));
    EXPECT_FALSE(s.is_dark(ox + 1, oy + 1));
  }
  // The module that is always dark sits in column 8 of row 4 * version + 9, which tells rows from
  // columns.
  EXPECT_TRUE(s.is_dark(8, 4 * s.version + 9));
}

// The explicit length 3 keeps the NUL and the b after it; built from the bare literal, the string
// would end at "a".
TEST(QrEncode, TextWithNulBytesIsEncoded) { EXPECT_EQ(encode(std::string("a\0b", 3), Level::L).version, 1); }

TEST(QrEncode, RefusesWhatCannotBeEncoded) {
  EXPECT_THROW(encode("", Level::L), std::invalid_argument);
  EXPECT_THROW(encode(std::string(1300, 'a'), Level::H), std::invalid_argument);  // version 40-H holds 1273
  EXPECT_THROW(encode("A", Level::L, 0), std::invalid_argument);
  EXPECT_THROW(encode("A", Level::L, 41), std::invalid_argument);
}

TEST(QrPng, SignatureAndHeaderGiveTheSizeRule) {
  const struct {
    int box;
    int border;
    int side;
  } cases[] = {{10, 4, (21 + 8) * 10}, {3, 1, (21 + 2) * 3}, {1, 0, 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "box " << c.box << " border " << c.border);
    Options o;
    o.level = Level::Q;
    o.box_size = c.box;
    o.border = c.border;
    std::string bytes = png("HELLO WORLD", o);
    // The signature takes 8 bytes and the IHDR chunk 25, so this must hold before the fixed
    // offsets below are read.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(bytes, 16), static_cast<std::uint32_t>(c.side));
    EXPECT_EQ(be32(bytes, 20), static_cast<std::uint32_t>(c.side));
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 2);  // colour type RGB
  }
}

TEST(QrPng, LevelChangesTheImageSize) {
  Options l;
  l.level = Level::L;
  Options h;
  h.level = Level::H;
  // Box size and border stay at their defaults, which have to be 10 and 4 for these sizes: 290
  // pixels for version 1, 330 for version 2.
  EXPECT_EQ(be32(png("abcdefghijklmn", l), 16), (21u + 8) * 10);
  EXPECT_EQ(be32(png("abcdefghijklmn", h), 16), (25u + 8) * 10);
}

TEST(QrPng, PixelsFollowTheModulesInTheGivenColours) {
  const Rgb fill{0x2c, 0x3e, 0x50};
  Options o;
  o.level = Level::L;
  o.box_size = 10;
  o.border = 4;
  o.fill = fill;
  o.back = WHITE;
  const std::string text = "http://192.168.1.20:8080";
  Symbol s = encode(text, o.level);
  Image img = decode(png(text, o));
  ASSERT_EQ(img.width, (s.width + 8) * 10);
  ASSERT_EQ(img.height, img.width);

  // Quiet zone: background on every side, up to the first module.
  for (int i = 0; i < img.width; i += 7) {
    EXPECT_EQ(img.at(i, 0), WHITE);
    EXPECT_EQ(img.at(0, i), WHITE);
    EXPECT_EQ(img.at(i, img.height - 1), WHITE);
    EXPECT_EQ(img.at(img.width - 1, i), WHITE);
  }
  // A border of 4 modules at 10 pixels ends at pixel 39, so module (0, 0) starts at 40 and module
  // (1, 1) at 50.
  EXPECT_EQ(img.at(39, 39), WHITE);
  EXPECT_EQ(img.at(40, 40), fill);   // top-left corner of the top-left finder
  EXPECT_EQ(img.at(50, 50), WHITE);  // its light inner ring

  // Every pixel of every module has the module's colour.
  for (int my = 0; my < s.width; ++my) {
    for (int mx = 0; mx < s.width; ++mx) {
      const Rgb want = s.is_dark(mx, my) ? fill : WHITE;
      // Four corners and one inner point of the 10 by 10 box, so a module drawn one pixel off or
      // too small shows up.
      for (auto [dx, dy] : {std::pair{0, 0}, {9, 0}, {0, 9}, {9, 9}, {5, 4}}) {
        ASSERT_EQ(img.at(40 + mx * 10 + dx, 40 + my * 10 + dy), want) << "module " << mx << "," << my;
      }
    }
  }
}

TEST(QrPng, RefusesBadOptions) {
  Options o;
  o.box_size = 0;
  EXPECT_THROW(png("A", o), std::invalid_argument);
  o.box_size = 10;
  o.border = -1;
  EXPECT_THROW(png("A", o), std::invalid_argument);
  o.border = 4;
  // The smallest symbol would already be (21 + 8) * 1000 = 29000 pixels wide. The border is valid
  // again here, so the box size is the sole cause of the refusal.
  o.box_size = 1000;
  EXPECT_THROW(png("A", o), std::invalid_argument);
}

}  // namespace
}  // namespace kov::qr
