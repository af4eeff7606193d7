/*
 * Checks the icon code against an outside decoder. A Python script writes PNG fixtures and their
 * expected RGBA pixels once per suite. Each case decodes a PNG with DecodePng, encodes it with
 * EncodeIco, and checks the ICO header and the bitmap info header or embedded PNG signature
 * against values computed here. ImageMagick then reads the file back, and every pixel is compared
 * with the fixture.
 */
#include "system/icon.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::RunPython;
using testing::TempDir;
using testing::WriteFile;

// Writes <dir>/<name>.png and <dir>/<name>.rgba (the pixels as RGBA) for the image kinds
// below, with a PNG writer of its own (zlib only).
const char kMakePngs[] = R"PY(
import struct, sys, zlib
out = sys.argv[1]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
def save(name, w, h, ctype, depth, rows, rgba, plte=b'', trns=b''):
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0))
    if plte: data += chunk(b'PLTE', plte)
    if trns: data += chunk(b'tRNS', trns)
    data += chunk(b'IDAT', zlib.compress(b''.join(b'\0' + r for r in rows))) + chunk(b'IEND', b'')
    open(f'{out}/{name}.png', 'wb').write(data)
    open(f'{out}/{name}.rgba', 'wb').write(bytes(rgba))
def pack(indices, depth):
    bits = ''.join(format(i, f'0{depth}b') for i in indices)
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
# 16x16 RGBA: a gradient, a transparent corner, half-transparent middle row.
w = h = 16; rows = []; rgba = []
for y in range(h):
    row = []
    for x in range(w):
        a = 0 if x < 4 and y < 4 else (128 if y == 8 else 255)
        row += [x * 16, y * 16, 200, a]
    rows.append(bytes(row)); rgba += row
save('rgba16', w, h, 6, 8, rows, rgba)
# Palettes with a transparent index 0, at 8 and 1 bits, widths that need row padding.
plte = [(0, 0, 0), (255, 0, 0), (0, 0, 255)]
for name, w, h, depth, n in (('pal8', 20, 10, 8, 3), ('pal1', 13, 7, 1, 2)):
    rows = []; rgba = []
    for y in range(h):
        idx = [(x + y) % n for x in range(w)]
        rows.append(pack(idx, depth))
        for i in idx: rgba += list(plte[i]) + [0 if i == 0 else 255]
    save(name, w, h, 3, depth, rows, rgba, bytes(sum(map(list, plte[:n]), [])), b'\0')
# RGB with a transparent colour (tRNS), width 10 (rows padded from 30 to 32 bytes).
w, h = 10, 5; rows = []; rgba = []
for y in range(h):
    row = []
    for x in range(w):
        c = (10, 20, 30) if x == y else (x * 20, 100, y * 40)
        row += c; rgba += list(c) + [0 if x == y else 255]
    rows.append(bytes(row))
save('rgb', w, h, 2, 8, rows, rgba, trns=struct.pack('>HHH', 10, 20, 30))
# 300x300 RGBA: above 255 pixels a side.
w = h = 300; rows = []; rgba = []
for y in range(h):
    row = []
    for x in range(w): row += [x % 256, y % 256, 7, 0 if x == 0 else 255]
    rows.append(bytes(row)); rgba += row
save('big', w, h, 6, 8, rows, rgba)
)PY";

std::string Le16(uint16_t v) { return {static_cast<char>(v & 255), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xffff) + Le16(v >> 16); }

// The pixels ImageMagick reads from a file, as RGBA.
std::string DecodeWithImageMagick(const std::string& path) {
  // rgba:- writes the decoded pixels as raw 8-bit RGBA bytes to standard output, which becomes
  // result.output.
  auto result = RunProgram({"convert", path, "-depth", "8", "rgba:-"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

// One fixture: its file name and size, the bitsPerPixel DecodePng must report, the colour-count
// byte expected in the directory entry, and the number of 4-byte palette entries in the bitmap
// form.
struct IcoCase {
  const char* name;
  uint32_t width, height;
  uint16_t bits;
  uint8_t colorCount;
  uint32_t paletteEntries;
};

class IcoTest : public ::testing::TestWithParam<IcoCase> {
 protected:
  // Runs once for all cases, so the fixtures are made a single time; deleting dir_ in
  // TearDownTestSuite removes them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    RunPython(kMakePngs, {dir_->path().string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};
TempDir* IcoTest::dir_ = nullptr;

TEST_P(IcoTest, WrittenAsTheBitmapOrPngFormAndReadBackByImageMagick) {
  const IcoCase& c = GetParam();
  const std::string base = (dir_->path() / c.name).string();
  const std::optional<IconImage> image = DecodePng(ReadFile(base + ".png"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bitsPerPixel, c.bits);
  const std::optional<std::string> ico = EncodeIco(*image);
  ASSERT_TRUE(ico);
  WriteFile(base + ".ico", *ico);

  // The directory entry has one byte per side, so images above 255 pixels are stored as an
  // embedded PNG with their sides written as 0.
  const bool pngForm = c.width > 255 || c.height > 255;
  // Rows are padded to whole 32-bit words: for pal1 (13 wide, 1 bit, 7 rows) colour and mask rows
  // are 4 bytes each, 28 bytes apiece, so dataSize is 40 + 8 + 28 + 28 = 104; for rgb a 30-byte
  // row pads to 32, 160 bytes in all.
  const uint32_t colorBytes = (c.width * c.bits + 31) / 32 * 4 * c.height;
  const uint32_t maskBytes = (c.width + 31) / 32 * 4 * c.height;
  const uint32_t dataSize = pngForm ? static_cast<uint32_t>(ico->size() - 22)
                                    : 40 + 4 * c.paletteEntries + colorBytes + maskBytes;
  // Six-byte header (reserved 0, type 1, one image), then the 16-byte entry: width, height, colour
  // count, reserved, planes, bit count, data size and the data's offset 22.
  std::string header = Le16(0) + Le16(1) + Le16(1);
  header += static_cast<char>(c.width > 255 ? 0 : c.width);
  header += static_cast<char>(c.height > 255 ? 0 : c.height);
  header += static_cast<char>(c.colorCount);
  header += '\0';
  header += Le16(0) + Le16(c.bits) + Le32(dataSize) + Le32(22);
  ASSERT_EQ(ico->substr(0, 22), header);
  ASSERT_EQ(ico->size(), 22 + dataSize);
  if (pngForm) {
    EXPECT_EQ(ico->substr(22, 8), "\x89PNG\r\n\x1a\n");
  } else {
    // A 40-byte info header whose height is doubled to cover the colour bitmap plus the mask, with
    // 1 plane, no compression, the colour bytes as image size and the last 16 bytes zero.
    const std::string info = Le32(40) + Le32(c.width) + Le32(c.height * 2) + Le16(1) +
                             Le16(c.bits) + Le32(0) + Le32(colorBytes) + std::string(16, '\0');
    EXPECT_EQ(ico->substr(22, 40), info);
  }

  auto identify = RunProgram({"identify", "-format", "%m %w %h\n", base + ".ico"});
  // ImageMagick names the embedded image's own format for the PNG form.
  EXPECT_EQ(identify.output, std::string(pngForm ? "PNG " : "ICO ") + std::to_string(c.width) +
                                 " " + std::to_string(c.height) + "\n");
  // Every pixel as ImageMagick reads it: transparent ones by alpha, the rest exactly.
  const std::string expected = ReadFile(base + ".rgba");
  const std::string actual = DecodeWithImageMagick(base + ".ico");
  ASSERT_EQ(actual.size(), expected.size());
  int wrong = 0;
  // A transparent pixel is compared by its alpha byte alone, since its colour need not survive;
  // every other pixel must match in all four bytes.
  for (size_t i = 0; i < expected.size(); i += 4) {
    const bool transparent = expected[i + 3] == 0;
    const size_t n = transparent ? 1 : 4;
    const size_t from = transparent ? 3 : 0;
    if (expected.compare(i + from, n, actual, i + from, n) != 0) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// Cases cover 32-bit with alpha, an 8-bit palette written with all 256 entries, a 1-bit palette,
// 24-bit colour and the PNG form; each test name ends in the fixture's name.
INSTANTIATE_TEST_SUITE_P(Icons, IcoTest,
                         ::testing::Values(IcoCase{"rgba16", 16, 16, 32, 0, 0},
                                           IcoCase{"pal8", 20, 10, 8, 0, 256},
                                           IcoCase{"pal1", 13, 7, 1, 2, 2},
                                           IcoCase{"rgb", 10, 5, 24, 0, 0},
                                           IcoCase{"big", 300, 300, 32, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// DecodePng answers an empty optional rather than failing the test for data that is not a PNG,
// empty input included.
TEST(Icon, NotAPngIsRefused) {
  EXPECT_FALSE(DecodePng("GIF89a not a png"));
  EXPECT_FALSE(DecodePng(""));
  // A valid signature and header but a damaged image body.
  std::string png = "\x89PNG\r\n\x1a\n";
  EXPECT_FALSE(DecodePng(png + std::string(40, 'x')));
}

}  // namespace
}  // namespace vellarena
