// Arbitrary bytes through parse_manifest: nothing crashes, a refusal is always
// a Manifest error, and whatever parses writes a compact form that parses back
// to an equal manifest and writes the same bytes again; read with the bounds
// of the install record, it reads to the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "zb-patch/chunk_url.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/rules.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace patch = zb::patch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto manifest = patch::parse_manifest(bytes);
  if (!manifest) {
    check(manifest.error().kind() == patch::PatchError::Kind::Manifest);
    check(!manifest.error().text().empty());
    return 0;
  }
  check(patch::validate_manifest(*manifest).has_value());

  // The bounds the install record reads its manifest with refuse nothing
  // the rules accept.
  zb::common::json::Reader bounded(bytes);
  auto recorded = patch::read_manifest(bounded, patch::TextBounds::accepted);
  check(recorded.has_value() && *recorded == *manifest);

  const std::string text = patch::to_json(*manifest);
  auto back = patch::parse_manifest(text);
  check(back.has_value() && *back == *manifest);
  check(patch::to_json(*back) == text);

  // The chunk base is only checked when an address is formed; it may fail,
  // but never with anything but a Manifest error.
  static const auto base = zb::common::Url::parse("https://patch.example.com/live/1.4.0/manifest.json").value();
  if (!manifest->chunk_sizes.empty()) {
    auto url = patch::chunk_url(base, manifest->chunk_base, manifest->chunk_sizes.begin()->first);
    check(url.has_value() || url.error().kind() == patch::PatchError::Kind::Manifest);
  }
  return 0;
}
