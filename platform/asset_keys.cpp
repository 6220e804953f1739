/*
 * Turns a request path into a normalised key, then tries a fixed list of keys against the caller's
 * lookup until one gives bytes. Decoding runs before splitting, so an escaped separator divides
 * names like a plain one: "a%2Fb" gives "/a/b". Nothing is kept between calls.
 */
#include "platform/asset_keys.hpp"

#include <utility>

namespace zb::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%"; a cut-off or non-hex escape such as "%4" or "%zz" stays
    // literal.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string asset_key(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";

  std::string key;
  key.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view name =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty() && name != ".") {
      key.push_back('/');
      key.append(name);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Still empty when only separators and dots were left: "./" loses its slash, then "." is
  // dropped.
  if (key.empty()) key = "/";
  return key;
}

std::vector<std::string> asset_key_candidates(std::string_view request_path) {
  const std::string key = asset_key(request_path);
  // "/docs/" gives "/docs", "/docs.html", "/docs/index.html", "/index.html".
  return {key, key + ".html", key + std::string(kIndexAssetKey), std::string(kIndexAssetKey)};
}

std::optional<std::string> find_asset(std::string_view request_path, const AssetLookup& lookup,
                                      std::string* found_key) {
  for (auto& key : asset_key_candidates(request_path)) {
    if (auto bytes = lookup(key)) {
      // The list lives only for this loop, so its string can be moved out.
      if (found_key != nullptr) *found_key = std::move(key);
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace zb::platform
