/*
 * Helpers both views share: routing page loads to the archive, serving them, content types by
 * extension, and the in-page folder browser's listing. RouteLoadRequest classifies a URI, and
 * ServeLoadRequest answers it through IWindow::DataReady with an item from the archive that
 * OpenArchive stored.
 */
#include "ui/engine.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace vellarena::ui {

// A failed open still replaces any earlier archive, leaving none.
bool IUiEngine::OpenArchive(std::span<const uint8_t> block, std::string* error) {
  archive_ = UiArchive::Open(block, error);
  return archive_ != nullptr;
}

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it or stays literal: "a%2Fb" gives "a/b", "%zz" stays
    // "%zz".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

LoadRoute RouteLoadRequest(std::string_view uri) {
  LoadRoute route;
  std::string_view rest;
  if (StartsWith(uri, "this://app/")) {
    route.kind = LoadRoute::kArchive;
    rest = uri.substr(11);
  } else if (StartsWith(uri, "res:")) {
    route.kind = LoadRoute::kResource;
    rest = uri.substr(4);
    if (StartsWith(rest, "res:")) rest.remove_prefix(4);
  } else {
    return route;
  }
  if (StartsWith(rest, "//")) rest.remove_prefix(2);
  // Cut before decoding, so an escaped "%3F" stays part of the item name as '?'.
  rest = rest.substr(0, rest.find_first_of("?#"));
  route.path = PercentDecode(rest);
  return route;
}

LoadResult ServeLoadRequest(const UiArchive* archive, IWindow& window, const std::string& uri) {
  const LoadRoute route = RouteLoadRequest(uri);
  if (route.kind == LoadRoute::kOther) return LoadResult::kDefault;
  std::string data;
  // Resources are never served, so a res: URI fails the load instead of reaching the engine.
  if (route.kind == LoadRoute::kResource || !archive ||
      archive->Get(route.path, data) != ArchiveStatus::kFound)
    return LoadResult::kDiscarded;
  window.DataReady(uri, std::move(data));
  return LoadResult::kServed;
}

std::string MimeTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".htm", "text/html"},      {".html", "text/html"},      {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".png", "image/png"},      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},      {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},   {".txt", "text/plain"},
  };
  // Finding '.' or '/' together stops a dot in a folder name from counting: "a.b/c" has no
  // extension, while ".PNG" lowers to image/png.
  const size_t dot = path.find_last_of("./");
  if (dot != std::string_view::npos && path[dot] == '.') {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes)
      if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string ListFolderJson(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = path;
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    folder = home && *home ? home : "/";
  }
  folder = fs::absolute(folder, ec).lexically_normal();
  // A trailing slash leaves an empty file name, so "/tmp/" becomes "/tmp"; the root stays itself.
  if (folder.has_filename() == false && folder != folder.root_path()) folder = folder.parent_path();
  std::vector<std::string> folders;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return nlohmann::json{{"error", ec.message()}, {"path", folder.string()}}.dump();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    // Dot entries are hidden, and an entry whose type check fails is skipped without ending the
    // listing.
    if (!name.empty() && name[0] != '.' && it->is_directory(typeError)) folders.push_back(name);
  }
  std::sort(folders.begin(), folders.end());
  // The replace handler keeps names that are not valid UTF-8 from making dump throw.
  return nlohmann::json{
      {"path", folder.string()}, {"parent", folder.parent_path().string()}, {"folders", folders}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellarena::ui
