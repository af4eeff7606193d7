// The interface archive: the reader against hand-made blocks (the format byte for byte),
// the packer's round trip, LZF, and damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "packer.h"
#include "support/temp_dir.h"
#include "ui/archive.h"
#include "ui/lzf.h"

namespace vellarena::ui {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// A block written field by field, so that tests can damage any field.
struct HandBlock {
  // A ternary-tree node. low and high lead to nodes for smaller and larger characters at the same
  // position, and equal leads to the next position. -1 means no link. A node whose character is 0
  // ends a name, and its equal field holds the item number, counted from 1.
  struct Node {
    uint16_t c;
    int16_t low, equal, high;
  };
  // offset is counted from the data's start unless rawOffsets is set, and stored is the byte count
  // in the block. unpacked 0 means the bytes are kept as they are; otherwise it is the
  // LZF-expanded size.
  struct Item {
    uint32_t offset, stored, unpacked;
  };
  std::vector<Node> nodes;
  std::vector<Item> items;
  std::string data;
  uint32_t nodeCount = UINT32_MAX, itemCount = UINT32_MAX;  // else the vectors' sizes
  bool rawOffsets = false;  // item offsets as given, not counted from the data's start

  // Names "a" -> item 1 and "b" -> item 2; item 1 stored "hello", item 2 compressed
  // "abcabcabc" followed by 101 "x" (a literal run, a short and a long back reference).
  static HandBlock Sample() {
    HandBlock b;
    // Node 0 ('a') reaches node 2 ('b') through its high link. Each letter's equal link leads to a
    // terminator node whose equal field names item 1 or item 2.
    b.nodes = {{'a', -1, 1, 2}, {0, -1, 1, -1}, {'b', -1, 3, -1}, {0, -1, 2, -1}};
    const std::string stored = "hello";
    const std::string packed = std::string(
                                   "\x02"
                                   "abc"
                                   "\x80\x02",
                                   6) +                         // L=4: 6 bytes back 3
                               std::string("\x00x", 2) +        // literal "x"
                               std::string("\xE0\x5B\x00", 3);  // L=7+91: 100 bytes back 1
    b.data = stored + packed;
    // Item 2 expands to 9 + 101 = 110 bytes, which is kSampleB's length. The damage cases try 109
    // and 111 on either side of it.
    b.items = {{0, 5, 0}, {5, static_cast<uint32_t>(packed.size()), 9 + 101}};
    return b;
  }

  std::string Build() const {
    // Layout: the magic, a little-endian node count, 8 bytes per node, an item count, 12 bytes per
    // item, then the data.
    std::string out("SAr\0", 4);
    auto u16 = [&](uint16_t v) { out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(nodeCount != UINT32_MAX ? nodeCount : static_cast<uint32_t>(nodes.size()));
    for (const auto& n : nodes) {
      u16(n.c);
      u16(static_cast<uint16_t>(n.low));
      u16(static_cast<uint16_t>(n.equal));
      u16(static_cast<uint16_t>(n.high));
    }
    u32(itemCount != UINT32_MAX ? itemCount : static_cast<uint32_t>(items.size()));
    // Data starts after everything written so far plus the item table. For Sample that is 4 + 4 +
    // 4·8 + 4 = 44, plus 2·12 = 68. items.size() is used even when itemCount is overridden, so the
    // written offsets stay at the real data.
    const uint32_t base = static_cast<uint32_t>(out.size() + items.size() * 12);
    for (const auto& i : items) {
      // Offsets in the block count from its first byte, as the packer test confirms with
      // block->substr(entry[0], ...).
      u32(rawOffsets ? i.offset : i.offset + base);
      u32(i.stored);
      u32(i.unpacked);
    }
    return out + data;
  }
};

const std::string kSampleB = "abcabcabc" + std::string(101, 'x');

TEST(UiArchive, ReadsAHandMadeBlockByteForByte) {
  const std::string block = HandBlock::Sample().Build();
  std::string error;
  auto archive = UiArchive::Open(Bytes(block), &error);
  ASSERT_TRUE(archive) << error;
  EXPECT_EQ(archive->itemCount(), 2u);
  std::string out;
  EXPECT_EQ(archive->Get("a", out), ArchiveStatus::kFound);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(archive->Get("b", out), ArchiveStatus::kFound);
  EXPECT_EQ(out, kSampleB);
  // These are the empty name, an unknown letter, a longer name, a different case, a path, and '`'
  // (just below 'a'). Each walks the tree to a dead end, and out must stay empty.
  for (const char* missing : {"", "c", "ab", "A", "a/b", "`"}) {
    EXPECT_EQ(archive->Get(missing, out), ArchiveStatus::kNotFound) << missing;
    EXPECT_TRUE(out.empty());
  }
  // A name's length marks its end: "a" followed by a zero byte must not match "a", even though the
  // terminator node's character is 0.
  EXPECT_EQ(archive->Get(std::string_view("a\0", 2), out), ArchiveStatus::kNotFound);
}

TEST(UiArchive, DamagedBlocksAreRefusedOrReportedWithoutReadingOutside) {
  using Edit = std::function<void(HandBlock&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* name;  // looked up after opening; nullptr: Open itself must refuse
  };
  // The first three cases make the tables run past the block, so Open refuses. The link and item
  // cases open fine, and the damage only shows when a lookup reaches the bad field. Each case's
  // name is chosen so its walk does: "B" goes low from 'a', and "b" goes high.
  const Case cases[] = {
      {"node count past the block", [](HandBlock& b) { b.nodeCount = 0x10000000; }, nullptr},
      {"node count wraps", [](HandBlock& b) { b.nodeCount = 0xFFFFFFFE; }, nullptr},
      {"item count past the block", [](HandBlock& b) { b.itemCount = 5000; }, nullptr},
      {"low link out of range", [](HandBlock& b) { b.nodes[0].low = 4; }, "B"},
      {"high link out of range", [](HandBlock& b) { b.nodes[0].high = 32767; }, "b"},
      {"equal link out of range", [](HandBlock& b) { b.nodes[2].equal = 9; }, "b"},
      {"negative link other than -1", [](HandBlock& b) { b.nodes[0].high = -2; }, "b"},
      {"links in a loop", [](HandBlock& b) { b.nodes[2].high = 0; }, "c"},
      {"equal link to itself",
       [](HandBlock& b) {
         // Each 'b' of the name follows the equal link back to node 2, so the walk never moves on.
         b.nodes[2] = {'b', -1, 2, -1};
       },
       "bbbbbbbb"},
      {"item number 0", [](HandBlock& b) { b.nodes[1].equal = 0; }, "a"},
      {"item number past the table", [](HandBlock& b) { b.nodes[3].equal = 3; }, "b"},
      {"item beyond the block", [](HandBlock& b) { b.items[0].offset = 1000; }, "a"},
      {"item size beyond the block", [](HandBlock& b) { b.items[0].stored = 100; }, "a"},
      {"item offset and size wrap",
       [](HandBlock& b) {
         b.rawOffsets = true;
         // 0xFFFFFFF0 + 0x20 wraps in 32 bits to 0x10, which would look in range, so the check
         // must not add the two unguarded.
         b.items[0] = {0xFFFFFFF0u, 0x20, 0};
       },
       "a"},
      {"item cut short by the block's end", [](HandBlock& b) { b.data.resize(b.data.size() - 1); },
       "b"},
      {"literal run cut short", [](HandBlock& b) { b.data[5] = 0x1F; }, "b"},
      {"reference before the start", [](HandBlock& b) { b.data[5] = '\x20'; }, "b"},
      {"reference reaches one byte too far",
       [](HandBlock& b) {
         b.data[5 + 5] = 3; /* distance 4 after 3 bytes */
       },
       "b"},
      {"output past the unpacked size", [](HandBlock& b) { b.items[1].unpacked = 109; }, "b"},
      {"output short of the unpacked size", [](HandBlock& b) { b.items[1].unpacked = 111; }, "b"},
      {"huge unpacked size", [](HandBlock& b) { b.items[1].unpacked = 0xFFFFFFFF; }, "b"},
      {"extra byte of a long reference missing",
       [](HandBlock& b) {
         // This drops two of the long reference's three bytes, and shrinks the item to match, so
         // the item ends just after the reference's first byte.
         b.data.resize(b.data.size() - 2);
         b.items[1].stored -= 2;
       },
       "b"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh Sample, so edits never add up across cases.
    HandBlock hand = HandBlock::Sample();
    c.edit(hand);
    const std::string block = hand.Build();
    std::string error;
    auto archive = UiArchive::Open(Bytes(block), &error);
    if (!c.name) {
      EXPECT_FALSE(archive) << c.what;
      EXPECT_NE(error.find("damaged"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(archive) << c.what << ": " << error;
    std::string out;
    EXPECT_EQ(archive->Get(c.name, out), ArchiveStatus::kDamaged) << c.what;
    // Damage leaves out empty, so a caller never sees a partial item.
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(UiArchive, BlocksTooShortOrWithoutTheMagicAreRefused) {
  const std::string good = HandBlock::Sample().Build();
  for (const std::string& block :
       {std::string(), good.substr(0, 3), good.substr(0, 7), "SAr!" + good.substr(4),
        std::string("SAr\0\0\0\0\0", 8) /* no item count */}) {
    std::string error;
    EXPECT_FALSE(UiArchive::Open(Bytes(block), &error)) << block.size();
    EXPECT_FALSE(error.empty());
  }
  // No nodes and no items: a sound, empty archive.
  const std::string empty("SAr\0\0\0\0\0\0\0\0\0", 12);
  // Open accepts a null error pointer.
  auto archive = UiArchive::Open(Bytes(empty), nullptr);
  ASSERT_TRUE(archive);
  std::string out;
  EXPECT_EQ(archive->Get("index.htm", out), ArchiveStatus::kNotFound);
}

TEST(UiPacker, PacksAFolderAndReadsEveryItemBack) {
  TempDir dir;
  const std::map<std::string, std::string> files = {
      {"index.htm", "<html><body>" + std::string(200, 'a') + "安装</body></html>"},
      {"dialog.htm", "<p>dialog</p>"},
      {"dialog-frame.css", "body { margin: 0 }\nbody { margin: 0 }\n"},
      {"dialog", "a name that is a prefix of two others"},
      {"image/button/normal.png", "\x89PNG\r\n\x1a\n" + RandomBytes(300, 1)},
      {"image/中文.txt", "non-ASCII name"},
      {"empty.txt", ""},
      {"run32.bin", RandomBytes(32, 2)},
      {"zeros.bin", std::string(5000, '\0')},
      {"random.bin", RandomBytes(20000, 3)},
      {"connect.js", "stored because told to"},
  };
  for (const auto& [name, data] : files) WriteFile(dir / name, data);
  std::vector<uipack::PackItem> items;
  std::string error;
  // Names matching "connect.*" are stored without compression.
  ASSERT_TRUE(uipack::CollectFolder(dir.path(), {"connect.*"}, items, &error)) << error;
  const auto block = uipack::PackItems(items, &error);
  ASSERT_TRUE(block) << error;
  auto archive = UiArchive::Open(Bytes(*block), &error);
  ASSERT_TRUE(archive) << error;
  EXPECT_EQ(archive->itemCount(), files.size());
  for (const auto& [name, data] : files) {
    std::string out;
    ASSERT_EQ(archive->Get(name, out), ArchiveStatus::kFound) << name;
    EXPECT_EQ(out, data) << name;
  }
  std::string out;
  // Names match only in full. Prefixes, a folder name, a trailing or leading slash all miss.
  for (const char* missing : {"dialog.ht", "dialog-frame", "image", "image/", "/index.htm"})
    EXPECT_EQ(archive->Get(missing, out), ArchiveStatus::kNotFound) << missing;

  // The item table holds the items in name order; PNG images, empty items and names the
  // packer is told to store have unpacked size 0 and their bytes as they are.
  const uint32_t nodes = *reinterpret_cast<const uint32_t*>(block->data() + 4);
  // The table follows the magic (4 bytes), the node count (4), 8 bytes per node, and the item
  // count (4).
  const char* table = block->data() + 8 + nodes * 8 + 4;
  size_t index = 0;
  for (const auto& [name, data] : files) {  // std::map: name order, ASCII names first
    uint32_t entry[3];
    std::memcpy(entry, table + 12 * index++, sizeof entry);
    const bool stored = name.ends_with(".png") || name == "connect.js" || data.empty();
    EXPECT_EQ(entry[2], stored ? 0u : data.size()) << name;
    if (stored) {
      EXPECT_EQ(block->substr(entry[0], entry[1]), data) << name;
    } else {
      // The packed size equals LzfCompress's output, so the packer and this function compress
      // alike.
      EXPECT_EQ(entry[1], LzfCompress(Bytes(data)).size()) << name;
    }
  }
}

TEST(UiPacker, BuildsABalancedTreeAndRefusesRepeatedNames) {
  // Every two-letter name: each level of the tree is a binary tree over 26 characters.
  std::vector<uipack::PackItem> items;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'z'; b >= 'a'; --b) items.push_back({{a, b}, {b, a}});
  std::string error;
  const auto block = uipack::PackItems(items, &error);
  ASSERT_TRUE(block) << error;
  auto archive = UiArchive::Open(Bytes(*block), &error);
  ASSERT_TRUE(archive);
  for (const auto& item : items) {
    std::string out;
    ASSERT_EQ(archive->Get(item.name, out), ArchiveStatus::kFound) << item.name;
    EXPECT_EQ(out, item.data);
  }
  // This reads a node's 16-bit field: index 0 is the character, 1 low, 2 equal, 3 high. Nodes
  // start at byte 8.
  auto field = [&](int node, int index) {
    int16_t v;
    std::memcpy(&v, block->data() + 8 + node * 8 + index * 2, 2);
    return v;
  };
  // The deepest chain of low/high links below `node`, within one character position.
  std::function<int(int)> depth = [&](int node) -> int {
    // -1 (no link) counts as 0. Equal links are not followed, so this measures one character
    // position only.
    return node < 0 ? 0 : 1 + std::max(depth(field(node, 1)), depth(field(node, 3)));
  };
  // 26 characters fit in a binary tree of depth 5; sorted insertion would give 26.
  EXPECT_EQ(depth(0), 5);
  // The root's equal link starts the tree of second letters below the root's first letter.
  EXPECT_EQ(depth(field(0, 2)), 5);

  // A repeated name fails the whole pack, and the error quotes the name.
  items.push_back({"qq", "again"});
  EXPECT_FALSE(uipack::PackItems(items, &error));
  EXPECT_NE(error.find("\"qq\""), std::string::npos);
  // An empty name is refused as well.
  EXPECT_FALSE(uipack::PackItems({{"", "x"}}, &error));
}

TEST(UiPacker, GeneratedSourceHoldsTheBlockExactly) {
  std::string block;
  // Every byte value 0 to 255, so each must survive escaping.
  for (int i = 0; i < 256; ++i) block.push_back(static_cast<char>(i));
  block +=
      "?"
      "?=\"\\\0"
      "12";  // trigraph-like text, quotes, escapes, a digit after a zero
  const std::string source = uipack::GenerateSource(block, "ns::inner", "kBlock");
  EXPECT_NE(source.find("namespace ns::inner {"), std::string::npos);
  EXPECT_NE(source.find("const std::size_t kBlockSize = " + std::to_string(block.size()) + ";"),
            std::string::npos);
  // Decode the string literals back.
  std::string decoded;
  // Each literal line starts with four spaces and a quote. The decoder reads every backslash as
  // three octal digits, so the generator must write every escape in that fixed form. Otherwise \0
  // followed by '1' would read as a different byte.
  for (size_t at = source.find("=\n"); (at = source.find("    \"", at)) != std::string::npos;) {
    for (at += 5; source[at] != '"'; ++at) {
      if (source[at] == '\\') {
        decoded.push_back(static_cast<char>(std::stoi(source.substr(at + 1, 3), nullptr, 8)));
        at += 3;
      } else {
        decoded.push_back(source[at]);
      }
    }
  }
  EXPECT_EQ(decoded, block);
}

TEST(Lzf, RunsAndReferencesAtTheirLimits) {
  // 32 bytes without repeats are exactly one literal run; 33 need a second one.
  const std::string run = RandomBytes(33, 4);
  const std::string one = LzfCompress(Bytes(run.substr(0, 32)));
  // 32 bytes plus one control byte.
  ASSERT_EQ(one.size(), 33u);
  EXPECT_EQ(one[0], 31);
  // 33 bytes need two runs, so two control bytes: 35.
  EXPECT_EQ(LzfCompress(Bytes(run)).size(), 35u);
  struct Case {
    const char* what;
    std::string data;
  };
  // 8200 random bytes leave room for 8192- and 8193-byte prefixes that repeat at exactly those
  // distances.
  const std::string block = RandomBytes(8200, 5);
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"long zero run: references of 264 bytes with the extra length byte",
       std::string(100000, '\0')},
      {"repeat at the farthest distance", block.substr(0, 8192) + block.substr(0, 300)},
      {"repeat one byte beyond it", block.substr(0, 8193) + block.substr(0, 300)},
      {"text", std::string(50, 'a') + "abcabcabcabd" + std::string(9, 'b') + "tail"},
      {"random", RandomBytes(70000, 6)},
  };
  for (const auto& c : cases) {
    const std::string packed = LzfCompress(Bytes(c.data));
    const auto expanded = LzfExpand(Bytes(packed), static_cast<uint32_t>(c.data.size()));
    ASSERT_TRUE(expanded) << c.what;
    EXPECT_EQ(*expanded, c.data) << c.what;
  }
  // References really are used: a long zero run shrinks about 88 times.
  EXPECT_LT(LzfCompress(Bytes(std::string(100000, '\0'))).size(), 100000u / 80);
}

}  // namespace
}  // namespace vellarena::ui
