// The archive packer: packs files into an interface archive block (the format read by
// ui::UiArchive) and writes it out as C++ source that links the block into a program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellarena::uipack {

struct PackItem {
  std::string name;  // "/" between folders
  std::string data;
  bool store = false;  // kept as is instead of compressed
};

// Packs `items` (names unique and not empty) with a balanced name tree; every item not
// marked `store` is compressed. Nothing, with `error`, when the items break the format's
// limits (32767 nodes or items) or repeat a name.
std::optional<std::string> PackItems(std::vector<PackItem> items, std::string* error);

// Adds the files below `folder`, named by their path inside it. PNG images and names that
// match one of `storePatterns` (shell patterns) are stored as is.
bool CollectFolder(const std::filesystem::path& folder,
                   const std::vector<std::string>& storePatterns, std::vector<PackItem>& items,
                   std::string* error);

// C++ source defining `const unsigned char <name>[]` (the block) and
// `const std::size_t <name>Size` (its exact length) in namespace `ns`.
std::string GenerateSource(const std::string& block, const std::string& ns,
                           const std::string& name);

}  // namespace vellarena::uipack
