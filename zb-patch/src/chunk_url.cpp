#include "zb-patch/chunk_url.hpp"

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::patch {

std::string chunk_url_path(const ChunkHash& hash) {
  const std::string hex = hash_hex(hash);
  return fmt::format("{}/{}", std::string_view(hex).substr(0, 2), hex);
}

zb::Result<common::Url, PatchError> chunk_url(const common::Url& manifest_url, std::string_view chunk_base,
                                              const ChunkHash& hash) {
  const auto refused = [&](const common::UrlError& e) {
    return std::unexpected(
        PatchError::manifest(fmt::format("chunk_base {}: {}", common::quoted(chunk_base), e.text())));
  };
  // Without the final slash the chunk path would replace the base's last
  // segment instead of landing inside it.
  std::string base(chunk_base);
  if (base.empty() || base.back() != '/') base += '/';
  auto folder = manifest_url.join(base);
  if (!folder) return refused(folder.error());
  auto url = folder->join(chunk_url_path(hash));
  if (!url) return refused(url.error());
  return std::move(*url);
}

}  // namespace zb::patch
