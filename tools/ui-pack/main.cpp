// ui-pack: packs folders into an interface archive and writes it as C++ source.
//   ui-pack --out FILE.cpp --namespace NS --name NAME [--store PATTERN]... [--block FILE]
//           FOLDER...
// Names inside the archive are the paths inside each folder; a name may come from one
// folder only. --block also writes the raw block.
#include <fstream>
#include <iostream>

#include "packer.h"

int main(int argc, char** argv) {
  std::string out, block, ns = "vellarena::ui", name = "kAppArchive";
  std::vector<std::string> store, folders;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "ui-pack: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") {
      out = value();
    } else if (a == "--block") {
      block = value();
    } else if (a == "--namespace") {
      ns = value();
    } else if (a == "--name") {
      name = value();
    } else if (a == "--store") {
      store.push_back(value());
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "ui-pack: unknown option " << a << "\n";
      return 2;
    } else {
      folders.push_back(a);
    }
  }
  if (out.empty() || folders.empty()) {
    std::cerr << "usage: ui-pack --out FILE.cpp [--namespace NS] [--name NAME] [--store PATTERN]..."
                 " [--block FILE] FOLDER...\n";
    return 2;
  }
  std::vector<vellarena::uipack::PackItem> items;
  std::string error;
  for (const auto& folder : folders) {
    if (!vellarena::uipack::CollectFolder(folder, store, items, &error)) {
      std::cerr << "ui-pack: " << error << "\n";
      return 1;
    }
  }
  const auto packed = vellarena::uipack::PackItems(std::move(items), &error);
  if (!packed) {
    std::cerr << "ui-pack: " << error << "\n";
    return 1;
  }
  auto write = [](const std::string& path, const std::string& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << data;
    return static_cast<bool>(file.flush());
  };
  if (!write(out, vellarena::uipack::GenerateSource(*packed, ns, name)) ||
      (!block.empty() && !write(block, *packed))) {
    std::cerr << "ui-pack: cannot write the output\n";
    return 1;
  }
  return 0;
}
