/*
 * Turns text into a QR symbol with libqrencode and paints it as an RGB PNG with libpng, all in
 * memory. The text overload of png() chains both steps: encode() yields a Symbol of dark and light
 * modules, and the other overload scales it up and adds the quiet zone. Arguments out of range
 * throw std::invalid_argument, and a failed PNG write throws std::runtime_error.
 */
#include "platform/qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kov::qr {
namespace {

// A side this large would take hundreds of megabytes of pixels; no scanner needs it.
constexpr long MAX_SIDE_PIXELS = 16384;

struct QrcodeDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

QRecLevel to_qrencode(Level level) {
  switch (level) {
    case Level::L:
      return QR_ECLEVEL_L;
    case Level::M:
      return QR_ECLEVEL_M;
    case Level::Q:
      return QR_ECLEVEL_Q;
    case Level::H:
      return QR_ECLEVEL_H;
  }
  // Reached only by a value cast from outside the enumeration.
  throw std::invalid_argument("unknown QR error-correction level");
}

}  // namespace

Symbol encode(std::string_view text, Level level, int min_version) {
  if (min_version < 1 || min_version > 40) throw std::invalid_argument("QR version must be 1 to 40");
  if (text.empty()) throw std::invalid_argument("cannot encode an empty text as a QR code");
  // errno is read after a failure to find its cause, so a value left by an earlier call must not
  // linger.
  errno = 0;
  std::unique_ptr<QRcode, QrcodeDeleter> code;
  if (text.find('\0') == std::string_view::npos) {
    // Lets the encoder pick numeric, alphanumeric and byte segments, which keeps symbols small.
    std::string z(text);
    // The final 1 keeps letter case; with 0 the encoder would turn lower-case letters into
    // capitals.
    code.reset(QRcode_encodeString(z.c_str(), min_version, to_qrencode(level), QR_MODE_8, 1));
  } else {
    // A C string would end at the first NUL, so such text goes in with its length, wholly in byte
    // mode.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), min_version,
                                 to_qrencode(level)));
  }
  if (!code) {
    if (errno == ERANGE || errno == EINVAL) {
      throw std::invalid_argument("text too long for a QR code at this error-correction level");
    }
    throw std::runtime_error(std::string("QR encoding failed: ") + std::strerror(errno));
  }
  Symbol s;
  s.version = code->version;
  s.width = code->width;
  s.dark.resize(static_cast<std::size_t>(s.width) * s.width);
  // The lowest bit of each libqrencode byte is the module's colour; the other bits describe its
  // role in the symbol.
  for (std::size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = (code->data[i] & 1) != 0;
  return s;
}

std::string png(const Symbol& symbol, const Options& options) {
  if (options.box_size < 1) throw std::invalid_argument("QR box size must be at least 1");
  if (options.border < 0) throw std::invalid_argument("QR border must not be negative");
  // A symbol 21 modules wide with border 4 and box size 10 gives (21 + 8) * 10 = 290 pixels.
  const long side = (static_cast<long>(symbol.width) + 2L * options.border) * options.box_size;
  if (symbol.width < 1 || side > MAX_SIDE_PIXELS) throw std::invalid_argument("QR image too large");

  const int px = static_cast<int>(side);
  const int box = options.box_size;
  const int quiet = options.border * box;
  std::vector<png_byte> pixels(static_cast<std::size_t>(px) * px * 3);
  for (int y = 0; y < px; ++y) {
    png_byte* row = &pixels[static_cast<std::size_t>(y) * px * 3];
    const int my = (y - quiet) / box;
    // The test against quiet is needed because division rounds towards zero: with quiet 40 and box
    // 10, y = 35 gives my = 0, which would paint the first row into the border.
    const bool row_in_symbol = y >= quiet && my < symbol.width;
    for (int x = 0; x < px; ++x) {
      const int mx = (x - quiet) / box;
      const bool dark = row_in_symbol && x >= quiet && mx < symbol.width && symbol.is_dark(mx, my);
      const Rgb& c = dark ? options.fill : options.back;
      row[x * 3] = c.r;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.b;
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(px);
  image.height = static_cast<png_uint_32>(px);
  image.format = PNG_FORMAT_RGB;
  // The simplified API keeps libpng's longjmp error handling inside libpng, so no C++ frame is
  // ever jumped over; it reports failure through its return value and image.message.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  // Sized for the worst case; the write sets size to the bytes really used, and the tail is cut
  // off below.
  std::string out(size, '\0');
  int ok = png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  std::string message = image.message;
  png_image_free(&image);
  if (!ok) throw std::runtime_error("PNG writing failed: " + message);
  out.resize(size);
  return out;
}

std::string png(std::string_view text, const Options& options) {
  return png(encode(text, options.level, options.min_version), options);
}

}  // namespace kov::qr
