#include "zb-patch/rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/text.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/layout.hpp"

namespace zb::patch {

namespace {

// The longest file name the file systems the game ships on can store.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::string_view kVersionPunctuation = "._+-";
// Characters no Windows file name may hold.
constexpr std::string_view kReservedCharacters = "\\:*?\"<>|";

zb::Result<void, PatchError> unsafe(std::string_view path, std::string_view reason) {
  return std::unexpected(PatchError::manifest(fmt::format("unsafe path {}: {}", common::quoted(path), reason)));
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Which ASCII characters no path may hold: the control characters and the
// reserved ones.
constexpr std::array<bool, 0x80> kReservedAscii = [] {
  std::array<bool, 0x80> table{};
  for (std::size_t c = 0; c <= 0x1f; ++c) table[c] = true;
  table[0x7f] = true;
  for (const char c : kReservedCharacters) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool has_reserved_character(std::string_view component) {
  std::size_t pos = 0;
  while (pos < component.size()) {
    // ASCII, as most game paths are, without decoding.
    if (const auto byte = static_cast<unsigned char>(component[pos]); byte < 0x80) {
      if (kReservedAscii[byte]) return true;
      ++pos;
      continue;
    }
    const char32_t c = common::next_code_point(component, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool is_device_name(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ascii_folded(stem, name)) return true;
  }
  if (stem.size() != 4 || stem[3] < '0' || stem[3] > '9') return false;
  return equals_ascii_folded(stem.substr(0, 3), "COM") || equals_ascii_folded(stem.substr(0, 3), "LPT");
}

bool is_state_dir_name(std::string_view component) {
  if (component.size() != kStateDirName.size()) return false;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (ascii_lower(component[i]) != kStateDirName[i]) return false;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The full Unicode lower-case mapping of the whole text, context included (a
// capital sigma that ends a word becomes the final sigma).
std::string lower_case(std::string_view text) {
  // For ASCII the full mapping is A-Z to a-z; most game paths are ASCII.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const icu::StringPiece utf8(text.data(), static_cast<std::int32_t>(text.size()));
  const auto lower = icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getRoot());
  std::string out;
  lower.toUTF8String(out);
  return out;
}

// The lower-case form of every path seen, each held once: a path that is its
// own lower-case form (ASCII without capitals, as most game paths are) is not
// copied. The manifest's paths outlive the set.
class LowerPaths {
 public:
  explicit LowerPaths(std::size_t paths) { seen_.reserve(paths); }

  // False when a path with the same lower-case form was added before.
  bool add(std::string_view path) {
    if (is_own_lower(path)) return seen_.insert(path).second;
    std::string lower = lower_case(path);
    if (seen_.contains(lower)) return false;
    copies_.push_back(std::move(lower));
    seen_.insert(copies_.back());
    return true;
  }

  bool contains_lower_of(std::string_view text) const {
    if (is_own_lower(text)) return seen_.contains(text);
    return seen_.contains(lower_case(text));
  }

 private:
  static bool is_own_lower(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && (c < 'A' || c > 'Z');
    });
  }

  std::unordered_set<std::string_view> seen_;
  std::deque<std::string> copies_;  // never moves what it holds
};

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes || !is_ascii_alnum(version.front())) return false;
  for (const char c : version) {
    if (!is_ascii_alnum(c) && kVersionPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool supported_chunking(const Chunking& chunking) {
  return chunking.algorithm == kChunkingAlgorithm &&
         chunker_params_supported(ChunkerParams{chunking.min_size, chunking.avg_size, chunking.max_size});
}

zb::Result<void, PatchError> fail(std::string text) {
  return std::unexpected(PatchError::manifest(std::move(text)));
}

bool has_overlong_name(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end - start > kMaxNameBytes) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

zb::Result<void, PatchError> check_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return unsafe(path, "empty or too long");
  if (path.front() == '/') return unsafe(path, "absolute");
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      return unsafe(path, "empty, '.' or '..' component");
    }
    if (has_reserved_character(component)) return unsafe(path, "reserved character");
    if (component.back() == '.' || component.back() == ' ') return unsafe(path, "trailing dot or space");
    if (is_device_name(component)) return unsafe(path, "Windows device name");
    if (first && is_state_dir_name(component)) return unsafe(path, "inside the launcher's state directory");
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
    first = false;
  }
}

zb::Result<void, PatchError> validate_manifest(const Manifest& manifest) {
  if (manifest.format != 1) return fail(fmt::format("unsupported format {} (expected {})", manifest.format, 1));
  if (!valid_version(manifest.version)) {
    return fail(fmt::format("invalid version {}", common::quoted(manifest.version)));
  }
  if (!supported_chunking(manifest.chunking)) {
    return fail(fmt::format("unsupported chunking {}", manifest.chunking.debug()));
  }

  // The sizes side by side in key order: looking up every chunk of every
  // file there costs a fraction of walking the map's nodes.
  const std::vector<std::pair<ChunkHash, std::uint32_t>> sizes(manifest.chunk_sizes.begin(),
                                                               manifest.chunk_sizes.end());
  const auto size_of = [&](const ChunkHash& hash) -> const std::uint32_t* {
    const auto found = std::lower_bound(sizes.begin(), sizes.end(), hash,
                                        [](const auto& entry, const ChunkHash& h) { return entry.first < h; });
    return found != sizes.end() && found->first == hash ? &found->second : nullptr;
  };
  LowerPaths lower_paths(manifest.files.size());
  for (const auto& [path, entry] : manifest.files) {
    if (auto safe = check_relative_path(path); !safe) return safe;
    // Refused here, before anything is written, rather than at the commit.
    // Records keep such a path readable: an earlier update may have listed
    // it before it failed.
    if (has_overlong_name(path)) {
      return fail(fmt::format("path {} has a name longer than 255 bytes", common::quoted(path)));
    }
    if (!lower_paths.add(path)) {
      return fail(fmt::format("{} differs from another path only by case", common::quoted(path)));
    }
    std::uint64_t sum = 0;
    for (const auto& hash : entry.chunks) {
      const std::uint32_t* size = size_of(hash);
      if (size == nullptr) return fail(fmt::format("no size for chunk {}", hash));
      if (*size < 1 || *size > manifest.chunking.max_size) {
        return fail(fmt::format("chunk {} has size {}", hash, *size));
      }
      sum += *size;
    }
    if (sum != entry.size) {
      return fail(fmt::format("{}: chunks add up to {} bytes, not {}", common::quoted(path), sum, entry.size));
    }
  }

  for (const auto& [path, entry] : manifest.files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string_view leading(path.data(), slash);
      if (lower_paths.contains_lower_of(leading)) {
        return fail(fmt::format("{} is inside the file {}", common::quoted(path), common::quoted(leading)));
      }
    }
  }

  if (!manifest.files.contains(manifest.launch)) {
    return fail(fmt::format("launch target {} is not one of the files", common::quoted(manifest.launch)));
  }
  return {};
}

}  // namespace zb::patch
