// The map icon: a PNG image decoded into the layout of a Windows icon bitmap, and the
// one-image ICO file written from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellarena {

struct PaletteColor {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// A decoded image in its own pixel format, laid out as a bitmap's colour data.
struct IconImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // 1, 4 or 8: palette indices (most significant bits first); 24: blue, green, red;
  // 32: blue, green, red, alpha.
  uint16_t bitsPerPixel = 0;
  // Palette images: 2^bitsPerPixel entries (unused ones zero). Empty otherwise.
  std::vector<PaletteColor> palette;
  // Rows from top to bottom, each padded to a multiple of 4 bytes.
  std::vector<uint8_t> pixels;
  // One byte per pixel, rows from top to bottom: 1 where the pixel is transparent (alpha
  // 0, the image's transparent colour, or a transparent palette index).
  std::vector<uint8_t> transparent;

  uint32_t RowBytes() const { return (width * bitsPerPixel + 31) / 32 * 4; }
};

// Decodes a PNG image: palette images keep their palette and index size (2-bit indices
// become 4-bit, as bitmaps have no 2-bit form), greyscale becomes an 8-bit grey
// palette, RGB 24 bits, and images with an alpha channel 32 bits. Nothing when the data is not a
// PNG image this can read.
std::optional<IconImage> DecodePng(std::string_view data);

// The image as an 8-bit RGBA PNG; nothing when encoding failed.
std::optional<std::string> EncodePng(const IconImage& image);

// The ICO file with this one image: the bitmap form (bitmap header, palette, colour
// bitmap bottom row first, 1-bit transparency mask) up to 255 pixels a side, the PNG
// form above. Nothing when the image cannot be encoded.
std::optional<std::string> EncodeIco(const IconImage& image);

}  // namespace vellarena
