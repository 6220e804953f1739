/*
 * Maps a file key to a content type through its extension, and adds script hashes to a policy by
 * working on its text. The lookup compares the extension with a fixed table and falls back to a
 * generic binary type. The policy is searched through views into the caller's text, so a directive
 * found there can be turned into an insertion offset. Nothing is kept between calls.
 */
#include "platform/shell_content.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace zb::platform {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
}};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Dots in folder names don't count: "a.b/readme" gives an empty extension, which matches no table
// entry, while ".html" gives "html".
std::string_view extension(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// One directive of a policy: where its text ends in the policy, its name and
// the rest.
struct Directive {
  std::size_t end = 0;  // just past its last non-blank character
  std::string_view name;
  std::string_view value;
};

std::optional<Directive> find_directive(std::string_view policy, std::string_view wanted) {
  std::size_t start = 0;
  // After a trailing ';' start equals the size, where substr still gives an empty view; without a
  // further ';' start becomes size + 1 and the loop ends.
  while (start <= policy.size()) {
    std::size_t stop = policy.find(';', start);
    if (stop == std::string_view::npos) stop = policy.size();
    const std::string_view text = trim(policy.substr(start, stop - start));
    std::size_t name_end = 0;
    while (name_end < text.size() && !is_blank(text[name_end])) ++name_end;
    // Only the first directive of a name counts.
    if (!text.empty() && ascii_iequal(text.substr(0, name_end), wanted)) {
      // The pointer difference is a valid offset only because trim and substr return views into
      // policy itself, never copies.
      return Directive{static_cast<std::size_t>(text.data() - policy.data()) + text.size(), text.substr(0, name_end),
                       trim(text.substr(name_end))};
    }
    start = stop + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  const std::string_view ext = extension(key);
  for (const auto& [name, type] : kTypes) {
    if (ascii_iequal(ext, name)) return type;
  }
  return kOctetStream;
}

bool is_html(std::string_view key) { return content_type_for(key) == "text/html"; }

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::string out(policy);
  if (script_hashes.empty()) return out;
  std::string added;
  for (const auto& h : script_hashes) {
    added += ' ';
    added += h;
  }
  if (const auto script = find_directive(policy, "script-src")) {
    // The offset was measured in policy, so it fits out only while out is still an unchanged copy.
    // With one hash H, "script-src 'self' ; img-src *" becomes "script-src 'self' H ; img-src *".
    out.insert(script->end, added);
    return out;
  }
  // Without default-src nothing restricts scripts, and a new script-src would.
  const auto fallback = find_directive(policy, "default-src");
  if (!fallback) return out;
  std::string sources;
  std::string_view rest = fallback->value;
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && !is_blank(rest[n])) ++n;
    const std::string_view source = rest.substr(0, n);
    // 'none' has meaning only as the sole source, so it isn't carried over beside hashes:
    // "default-src 'none'" with H gives "default-src 'none'; script-src H".
    if (!ascii_iequal(source, "'none'")) {
      sources += ' ';
      sources += source;
    }
    rest = trim(rest.substr(n));
  }
  std::string_view head = trim(out);
  while (!head.empty() && head.back() == ';') head = trim(head.substr(0, head.size() - 1));
  std::string result(head);
  result += "; script-src";
  result += sources;
  result += added;
  return result;
}

}  // namespace zb::platform
