#include "zb-patch/rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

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

// A hash of the bytes, seeded per table so that no text can be made to
// collide in every table: a manifest comes from a publisher, a record from
// a disk.
class SeededHash {
 public:
  SeededHash() {
    // sodium_init is idempotent; randombytes_buf serves even when it fails.
    [[maybe_unused]] static const int ready = sodium_init();
    randombytes_buf(&seed_, sizeof seed_);
  }

  std::uint64_t operator()(std::string_view text) const {
    std::uint64_t h = seed_ ^ (text.size() * kMultiplier);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) h = mix(h, load(text.data() + i, 8));
    if (i < text.size()) h = mix(h, load(text.data() + i, text.size() - i));
    return finish(h);
  }

  std::uint64_t operator()(const ChunkHash& hash) const {
    std::uint64_t h = seed_;
    for (std::size_t i = 0; i < kChunkHashSize; i += 8) {
      h = mix(h, load(reinterpret_cast<const char*>(hash.bytes.data()) + i, 8));
    }
    return finish(h);
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;
  static std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  }
  static std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * kMultiplier;
    return h ^ (h >> 32);
  }
  static std::uint64_t finish(std::uint64_t h) {
    h *= 0xff51afd7ed558ccd;
    return h ^ (h >> 33);
  }

  std::uint64_t seed_;
};

// Open addressing over a power of two of slots, at most half of them full:
// one look at memory for most keys, where a node-based set takes several.
// `Traits` says when a slot is empty (as it is value-initialized) and what
// key a full one holds.
template <class Slot, class Traits>
class FlatTable {
 public:
  explicit FlatTable(std::size_t most) {
    std::size_t slots = 16;
    while (slots < 2 * most) slots *= 2;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
  }

  // The slot of `key`: full when the key is there, else the empty one where
  // it goes. REQUIRES: fewer keys put than `most`.
  template <class Key>
  Slot& slot_of(const Key& key) {
    for (std::size_t i = hash_(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (Traits::empty(slot) || Traits::key(slot) == key) return slot;
    }
  }

 private:
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  SeededHash hash_;
};

// The lower-case form of every path seen, each held once: a path that is its
// own lower-case form (ASCII without capitals, as most game paths are) is
// not copied, and the others are copied side by side into large blocks. The
// manifest's paths outlive the set.
class LowerPaths {
 public:
  explicit LowerPaths(std::size_t paths) : seen_(paths) {}

  // False when a path with the same lower-case form was added before.
  bool add(std::string_view path) {
    const bool own = is_own_lower(path);
    const std::string_view lower = own ? path : lower_of(path);
    std::string_view& slot = seen_.slot_of(lower);
    if (!Views::empty(slot)) return false;
    slot = own ? path : keep(lower);
    return true;
  }

  bool contains_lower_of(std::string_view text) {
    return !Views::empty(seen_.slot_of(is_own_lower(text) ? text : lower_of(text)));
  }

 private:
  struct Views {
    static bool empty(const std::string_view& slot) { return slot.data() == nullptr; }
    static std::string_view key(const std::string_view& slot) { return slot; }
  };

  static bool is_own_lower(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && (c < 'A' || c > 'Z');
    });
  }

  // In scratch_, until the next call.
  std::string_view lower_of(std::string_view text) {
    lower_case(text, scratch_);
    return scratch_;
  }

  // REQUIRES: `text` is not empty, so the view kept is never an empty slot.
  std::string_view keep(std::string_view text) {
    if (blocks_.empty() || kBlockBytes - used_ < text.size()) {
      blocks_.push_back(std::make_unique<char[]>(std::max(kBlockBytes, text.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

  static constexpr std::size_t kBlockBytes = 64 * 1024;
  FlatTable<std::string_view, Views> seen_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::string scratch_;
};

// The size of each chunk by its hash, looked up once per chunk of every file.
class ChunkSizes {
 public:
  explicit ChunkSizes(const std::map<ChunkHash, std::uint32_t>& sizes) : table_(sizes.size()) {
    for (const Entry& entry : sizes) table_.slot_of(entry.first) = &entry;
  }

  const std::uint32_t* find(const ChunkHash& hash) {
    const Entry* entry = table_.slot_of(hash);
    return entry == nullptr ? nullptr : &entry->second;
  }

 private:
  using Entry = std::pair<const ChunkHash, std::uint32_t>;
  struct Entries {
    static bool empty(const Entry* slot) { return slot == nullptr; }
    static const ChunkHash& key(const Entry* slot) { return slot->first; }
  };

  FlatTable<const Entry*, Entries> table_;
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

void lower_case(std::string_view text, std::string& out) {
  out.clear();
  // For ASCII the full mapping is A-Z to a-z; most game paths are ASCII.
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), ascii_lower);
    return;
  }
  const icu::StringPiece utf8(text.data(), static_cast<std::int32_t>(text.size()));
  icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
}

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

  ChunkSizes sizes(manifest.chunk_sizes);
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
      const std::uint32_t* size = sizes.find(hash);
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

  // Paths in byte order share their folders with their neighbours: the
  // folders of the path before, found to be no file, are not looked up again.
  std::string_view checked;  // the folder of the path before
  for (const auto& [path, entry] : manifest.files) {
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(checked.begin(), checked.end(), path.begin(), path.end()).first -
                                 checked.begin());
    // Every leading folder that ends before `common` was one of checked's,
    // and so was checked itself when the path goes on below it.
    const std::size_t from = !checked.empty() && common == checked.size() ? common + 1 : common;
    for (std::size_t slash = path.find('/', from); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string_view leading(path.data(), slash);
      if (lower_paths.contains_lower_of(leading)) {
        return fail(fmt::format("{} is inside the file {}", common::quoted(path), common::quoted(leading)));
      }
    }
    const std::size_t last = path.rfind('/');
    checked = last == std::string::npos ? std::string_view() : std::string_view(path.data(), last);
  }

  if (!manifest.files.contains(manifest.launch)) {
    return fail(fmt::format("launch target {} is not one of the files", common::quoted(manifest.launch)));
  }
  return {};
}

}  // namespace zb::patch
