/*
 * Picks one PNG image out of an .ico icon group and has it decoded at the size asked for. The
 * group's directory is checked and turned into a list of views into the group's own bytes, the
 * best match for the size is chosen from that list, and only that one goes to the PNG decoder. No
 * image bytes are copied before decoding, so the group must stay alive until the decoder returns.
 */
#include "app/assets/window_icon.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "platform/icon_image.hpp"

namespace zb::app {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kDirectorySize = 6;
constexpr std::size_t kEntrySize = 16;

struct Entry {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> png;
};

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The PNG images of a well-formed group; none of a damaged one. Palette and
// monochrome entries carry no full colour, so they are never chosen.
std::vector<Entry> png_entries(std::span<const std::uint8_t> group) {
  // The header is three little-endian 16-bit numbers: 0, the type (1 for icons) and the number of
  // entries.
  if (group.size() < kDirectorySize || u16(group, 0) != 0 || u16(group, 2) != 1) return {};
  const std::size_t count = u16(group, 4);
  if (group.size() < kDirectorySize + count * kEntrySize) return {};
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kDirectorySize + i * kEntrySize;
    const std::uint16_t bits = u16(group, at + 6);
    const std::uint32_t length = u32(group, at + 8);
    const std::uint32_t offset = u32(group, at + 12);
    // Comparing with what is left after the offset avoids the 32-bit sum offset + length, which
    // could wrap round. In a group of 1000 bytes an offset of 900 allows a length of at most 100.
    // One entry out of bounds discards the whole group, with the entries already collected.
    if (offset > group.size() || length > group.size() - offset) return {};
    const auto data = group.subspan(offset, length);
    // A depth of 0 leaves the colours unstated, so such an entry still counts.
    if (bits != 0 && bits != 32) continue;
    if (data.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin())) {
      continue;
    }
    // 0 in the directory stands for 256.
    entries.push_back({group[at] == 0 ? 256 : group[at], group[at + 1] == 0 ? 256 : group[at + 1], data});
  }
  return entries;
}

const Entry* best_fit(const std::vector<Entry>& entries, int width, int height) {
  const Entry* exact = nullptr;
  const Entry* larger = nullptr;
  const Entry* largest = nullptr;
  auto area = [](const Entry& e) { return static_cast<long>(e.width) * e.height; };
  for (const Entry& e : entries) {
    if (e.width == width && e.height == height && exact == nullptr) exact = &e;
    // For 32x32 with 16, 48 and 256 pixel squares on hand, 48 is taken: both larger ones qualify
    // and it has the smaller area. The strict comparison keeps the first of two equals.
    if (e.width >= width && e.height >= height && (larger == nullptr || area(e) < area(*larger))) larger = &e;
    if (largest == nullptr || area(e) > area(*largest)) largest = &e;
  }
  return exact != nullptr ? exact : larger != nullptr ? larger : largest;
}

}  // namespace

std::optional<platform::RgbaImage> icon_from_group(std::span<const std::uint8_t> group, int width, int height) {
  if (width < 1) width = kStandardIconSize;
  if (height < 1) height = kStandardIconSize;
  const auto entries = png_entries(group);
  // The pointer leads into the vector, so the vector has to be a named local that lives through
  // the decode.
  const Entry* chosen = best_fit(entries, width, height);
  if (chosen == nullptr) return std::nullopt;
  return platform::decode_png_rgba(chosen->png, width, height);
}

std::optional<platform::RgbaImage> window_icon(int width, int height) {
  return icon_from_group(embedded_icon_group(), width, height);
}

}  // namespace zb::app
