/*
 * Converts between PNG data and the pixel layout of a Windows icon bitmap, and wraps one such
 * image into an ICO file. Decode reads the PNG through libpng's simplified API. Going by the
 * colour type in the header, it keeps palette indices packed into 1, 4 or 8 bits, builds an 8-bit
 * grey palette, or stores BGR or BGRA rows padded like bitmap rows, and fills a per-pixel
 * transparency array beside them in each case. EncodePng expands such an image back to RGBA.
 * EncodeIco writes the bitmap form straight from the rows or, above 255 pixels a side, embeds
 * EncodePng's output.
 */
#include "system/icon.h"

#include <png.h>

#include <cstring>
#include <new>

namespace vellarena {
namespace {

// Images above this many pixels are refused rather than decoded into memory.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// The simplified libpng reader, released at the end of its scope.
struct PngReader {
  png_image image{};
  // PNG_IMAGE_VERSION must be set before any read call, and the destructor releases libpng's state
  // on each early return of Decode.
  PngReader() { image.version = PNG_IMAGE_VERSION; }
  ~PngReader() { png_image_free(&image); }
  // Copying is deleted so that two destructors never free the same image.
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
};

// Writes the low 16 bits little-endian, as ICO and bitmap headers store them; PutLe32 writes the
// low half first, so 40 becomes the bytes 28 00 00 00.
void PutLe16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void PutLe32(std::string& out, uint32_t value) {
  PutLe16(out, value & 0xffff);
  PutLe16(out, value >> 16);
}

// ORs the index into the packed row, most significant bits first, so the row must start zeroed.
// With 4 bits, x = 2 gives bit 8, byte 1, shift 4 (high nibble), and x = 3 gives bit 12, byte 1,
// shift 0. Index bits wider than the pixel are masked off.
void SetIndex(IconImage& image, uint32_t x, uint32_t y, uint8_t index) {
  uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.RowBytes();
  const uint32_t bits = image.bitsPerPixel;
  const uint32_t bit = x * bits;
  const uint32_t shift = 8 - bits - bit % 8;
  row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | ((index & ((1u << bits) - 1)) << shift));
}

// Reads back what SetIndex stores, with the same byte and shift arithmetic.
uint8_t GetIndex(const IconImage& image, uint32_t x, uint32_t y) {
  const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.RowBytes();
  const uint32_t bits = image.bitsPerPixel;
  const uint32_t bit = x * bits;
  return static_cast<uint8_t>((row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
}

std::optional<IconImage> Decode(std::string_view data) {
  PngReader reader;
  if (!png_image_begin_read_from_memory(&reader.image, data.data(), data.size())) {
    return std::nullopt;
  }
  png_image& png = reader.image;
  // The product is taken in 64 bits so large sides are compared whole; 2^26 pixels as BGRA are 256
  // MiB.
  if (png.width == 0 || png.height == 0 ||
      static_cast<uint64_t>(png.width) * png.height > kMaxPixels) {
    return std::nullopt;
  }
  // The header chunk follows the 8-byte signature: length, "IHDR", width, height, bit
  // depth, colour type.
  const auto bitDepth = static_cast<uint8_t>(data[24]);
  const auto colorType = static_cast<uint8_t>(data[25]);

  IconImage out;
  out.width = png.width;
  out.height = png.height;
  const size_t count = static_cast<size_t>(png.width) * png.height;
  // Every branch below sets each entry of this array.
  out.transparent.assign(count, 0);

  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    // The colormap format gives one index byte per pixel and at most 256 RGBA entries, hence the
    // 256 * 4 bytes.
    png.format = PNG_FORMAT_RGBA_COLORMAP;
    std::vector<uint8_t> indices(PNG_IMAGE_SIZE(png));
    std::vector<uint8_t> colormap(256 * 4);
    if (!png_image_finish_read(&png, nullptr, indices.data(), 0, colormap.data())) {
      return std::nullopt;
    }
    // Bit depth 2 goes to 4 bits; 1 and 8 keep their size.
    out.bitsPerPixel = bitDepth == 1 ? 1 : bitDepth <= 4 ? 4 : 8;
    out.palette.resize(size_t{1} << out.bitsPerPixel);
    // Entries past colormap_entries keep PaletteColor's defaults.
    for (uint32_t i = 0; i < png.colormap_entries && i < out.palette.size(); ++i) {
      out.palette[i] = {colormap[i * 4], colormap[i * 4 + 1], colormap[i * 4 + 2],
                        colormap[i * 4 + 3]};
    }
    out.pixels.assign(static_cast<size_t>(out.RowBytes()) * out.height, 0);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        const uint8_t index = indices[static_cast<size_t>(y) * out.width + x];
        SetIndex(out, x, y, index);
        // An index beyond the palette counts as transparent, as does one whose entry has alpha 0.
        out.transparent[static_cast<size_t>(y) * out.width + x] =
            index >= out.palette.size() || out.palette[index].alpha == 0;
      }
    }
    return out;
  }

  // Grey with alpha and RGBA both carry this bit, so both become 32-bit images.
  const bool alphaChannel = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
  // BGRA for every other type: a transparent colour (tRNS) arrives as alpha 0.
  png.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> bgra(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, bgra.data(), 0, nullptr)) return std::nullopt;
  // Transparency is taken from the BGRA alpha before the pixels are repacked, so each branch below
  // has it.
  for (size_t i = 0; i < count; ++i) out.transparent[i] = bgra[i * 4 + 3] == 0;
  if (alphaChannel) {
    out.bitsPerPixel = 32;
    // BGRA rows are width * 4 bytes, already a multiple of 4, so the buffer equals RowBytes rows
    // and moves in whole.
    out.pixels = std::move(bgra);
  } else if (colorType == PNG_COLOR_TYPE_GRAY) {
    out.bitsPerPixel = 8;
    out.palette.resize(256);
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      out.palette[static_cast<size_t>(i)] = {v, v, v, 255};
    }
    out.pixels.assign(static_cast<size_t>(out.RowBytes()) * out.height, 0);
    for (size_t i = 0; i < count; ++i) {
      const size_t y = i / out.width, x = i % out.width;
      // The blue byte of each BGRA pixel is taken as the grey value, which is also its palette
      // index.
      out.pixels[y * out.RowBytes() + x] = bgra[i * 4];
    }
  } else {
    out.bitsPerPixel = 24;
    // A 10-pixel row holds 30 bytes while RowBytes gives (240 + 31) / 32 * 4 = 32, so the two
    // padding bytes stay zero.
    out.pixels.assign(static_cast<size_t>(out.RowBytes()) * out.height, 0);
    for (size_t i = 0; i < count; ++i) {
      const size_t y = i / out.width, x = i % out.width;
      // The first three BGRA bytes are already blue, green, red; alpha is dropped here.
      std::memcpy(&out.pixels[y * out.RowBytes() + x * 3], &bgra[i * 4], 3);
    }
  }
  return out;
}

}  // namespace

std::optional<IconImage> DecodePng(std::string_view data) {
  try {
    // An allocation failure in the vectors of a very large image becomes nothing instead of an
    // exception.
    return Decode(data);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> EncodePng(const IconImage& image) {
  const size_t count = static_cast<size_t>(image.width) * image.height;
  if (count == 0 || image.transparent.size() != count ||
      image.pixels.size() != static_cast<size_t>(image.RowBytes()) * image.height) {
    return std::nullopt;
  }
  std::vector<uint8_t> rgba(count * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.RowBytes();
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t* px = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      if (image.bitsPerPixel <= 8) {
        const uint8_t index = GetIndex(image, x, y);
        // An index beyond the palette reads as PaletteColor{}, opaque black.
        const PaletteColor c = index < image.palette.size() ? image.palette[index] : PaletteColor{};
        px[0] = c.red, px[1] = c.green, px[2] = c.blue, px[3] = c.alpha;
      } else {
        const uint8_t* src = row + x * (image.bitsPerPixel / 8);
        px[0] = src[2], px[1] = src[1], px[2] = src[0];
        px[3] = image.bitsPerPixel == 32 ? src[3] : 255;
      }
      // The transparency array overrides any alpha, so a tRNS colour stays transparent.
      if (image.transparent[static_cast<size_t>(y) * image.width + x]) px[3] = 0;
    }
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures the PNG so the string can be sized; the second writes it and
  // reports the length used, to which the string is cut.
  if (!png_image_write_get_memory_size(png, size, 0, rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> EncodeIco(const IconImage& image) {
  const uint32_t w = image.width, h = image.height;
  const uint32_t colorBytes = image.RowBytes() * h;
  if (w == 0 || h == 0 || image.pixels.size() != colorBytes ||
      image.transparent.size() != static_cast<size_t>(w) * h) {
    return std::nullopt;
  }
  // The directory entry stores each side in one byte, so a side of 256 or more takes the PNG form
  // and is written as 0.
  const bool pngForm = w > 255 || h > 255;
  std::string data;
  if (pngForm) {
    std::optional<std::string> png = EncodePng(image);
    if (!png) return std::nullopt;
    data = std::move(*png);
  } else {
    // Mask rows are one bit per pixel, padded to 4 bytes: width 48 gives (48 + 31) / 32 * 4 = 8
    // bytes.
    const uint32_t maskRow = (w + 31) / 32 * 4;
    PutLe32(data, 40);
    PutLe32(data, w);
    // The height counts the colour bitmap and the mask stacked together, hence h * 2.
    PutLe32(data, h * 2);
    PutLe16(data, 1);
    PutLe16(data, image.bitsPerPixel);
    // Compression 0 means uncompressed rows; the four zero fields are resolutions and colour
    // counts.
    PutLe32(data, 0);
    PutLe32(data, colorBytes);
    for (int i = 0; i < 4; ++i) PutLe32(data, 0);
    for (const PaletteColor& c : image.palette) {
      data += static_cast<char>(c.blue);
      data += static_cast<char>(c.green);
      data += static_cast<char>(c.red);
      data += '\0';
    }
    // Bitmap rows run bottom to top; y-- > 0 stops after row 0 without wrapping the unsigned
    // counter.
    for (uint32_t y = h; y-- > 0;) {
      data.append(reinterpret_cast<const char*>(image.pixels.data()) +
                      static_cast<size_t>(y) * image.RowBytes(),
                  image.RowBytes());
    }
    for (uint32_t y = h; y-- > 0;) {
      std::string row(maskRow, '\0');
      for (uint32_t x = 0; x < w; ++x) {
        if (image.transparent[static_cast<size_t>(y) * w + x]) {
          // A set bit marks a transparent pixel, the leftmost pixel in the top bit.
          row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        }
      }
      data += row;
    }
  }
  std::string ico;
  // ICO header: reserved 0, type 1 (icon), one image.
  PutLe16(ico, 0);
  PutLe16(ico, 1);
  PutLe16(ico, 1);
  ico += static_cast<char>(w > 255 ? 0 : w);
  ico += static_cast<char>(h > 255 ? 0 : h);
  // A 256-entry palette is written as 0; 24- and 32-bit images have no palette and also write 0.
  ico += static_cast<char>(image.palette.size() & 0xff);
  ico += '\0';
  PutLe16(ico, 0);
  PutLe16(ico, image.bitsPerPixel);
  PutLe32(ico, static_cast<uint32_t>(data.size()));
  // The image data starts at 22, right after the 6-byte header and the single 16-byte entry.
  PutLe32(ico, 22);
  return ico + data;
}

}  // namespace vellarena
