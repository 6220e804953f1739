/*
 * Reads the updater's JSON answer into a LauncherRelease and decides whether one semantic version
 * outranks another. Versions go through parse_semver, whose result compare ranks;
 * read_release_description uses the same parser just to refuse a malformed version and keeps the
 * text as given. Failures come back as finished sentences built from the message constants, and
 * reading stops at the first one. Nothing is kept between calls.
 */
#include "platform/release_description.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace zb::platform {

namespace {

namespace json = common::json;

// The texts with `{}` are filled through fmt::runtime, so the compiler does not check them against
// their arguments: a text that asks for more arguments than its caller passes throws
// fmt::format_error when that error is reported.
constexpr std::string_view kUnreadable = "the release JSON could not be read: {}";
constexpr std::string_view kNoPlatform = "the platform `{}` was not found in the response `platforms` object";
constexpr std::string_view kFieldNotSet = "the `{}` field was not set on the updater response";
constexpr std::string_view kInvalidValue = "invalid value for `{}`: {}";
constexpr std::string_view kNotAVersion = "\"{}\" is not a semantic version such as 1.2.3";
constexpr std::string_view kNotADateTime = "expected an RFC 3339 date and time such as 2025-10-14T10:00:00Z";
constexpr std::string_view kOutOfRange = "the {} is out of range";
constexpr std::string_view kExpectedText = "expected a text";
constexpr std::string_view kExpectedObject = "expected an object";

#if defined(__x86_64__)
// Doubles as the member name looked up in `platforms`, so it must match the published key letter
// for letter.
constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
constexpr std::string_view kPlatformKey = "linux-unknown";
#endif

// --- versions ---------------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Views into the text given to parse_semver: a SemVer must not outlive that text.
  std::vector<std::string_view> pre;  // empty: a release
};

// An empty text is no number, so the empty parts that split yields are refused by number.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts and returns at least one: "1..2" gives "1", "", "2", and an empty text gives
// one empty part. The callers rely on this to refuse stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A core number: "0" passes, "01" does not, nor does a value above 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits (the maximum itself), while for 6 the limit drops
    // to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Cuts the text from its end: "v1.2.3-rc.1+a-b" loses the "v", then the build part "a-b", then the
// pre-release "rc", "1", which leaves "1.2.3" for the three numbers.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part has to go before the search for '-', because it may hold hyphens itself: in
  // "1.2.3+a-b" the hyphen starts no pre-release. It is checked for form and then dropped, so it
  // has no say in compare.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // "rc.01" is refused, while "0" and "01a" pass. compare_identifiers depends on this when it
      // ranks numbers by their length.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.push_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  // Comparing lengths first puts "9" before "10", which text order would not, and works for
  // numbers too long for 64 bits.
  if (a_num && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Must come before the length rule at the end, which would rank a release, having no
  // identifiers, below its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-rc sorts before
  // 1.0.0-rc.1.
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// --- the description ----------------------------------------------------------

std::optional<unsigned> two_or_four_digits(std::string_view t, std::size_t pos, std::size_t count) {
  // Text that ends too early gives none, so date_time_fault can ask for fixed positions without
  // checking the length first.
  if (pos + count > t.size()) return std::nullopt;
  unsigned n = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return n;
}

// `month` must be 1 to 12, as it indexes the table; date_time_fault checks it before calling. The
// year 2000 is a leap year, 1900 is not.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The reason `t` is no RFC 3339 date-time, or none.
std::optional<std::string> date_time_fault(std::string_view t) {
  const auto at = [&](std::size_t pos, char c) { return pos < t.size() && t[pos] == c; };
  const auto year = two_or_four_digits(t, 0, 4), month = two_or_four_digits(t, 5, 2),
             day = two_or_four_digits(t, 8, 2), hour = two_or_four_digits(t, 11, 2),
             minute = two_or_four_digits(t, 14, 2), second = two_or_four_digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
      !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':')) {
    return std::string(kNotADateTime);
  }
  // The first position after the seconds: "2025-10-14T10:00:00" is 19 characters long.
  std::size_t pos = 19;
  if (at(pos, '.')) {
    const std::size_t first = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == first) return std::string(kNotADateTime);
  }
  // Zero stands for the `Z` form, so that the range check below needs no separate case.
  std::optional<unsigned> offset_hour = 0, offset_minute = 0;
  if (at(pos, 'Z') || at(pos, 'z')) {
    ++pos;
  } else if (at(pos, '+') || at(pos, '-')) {
    offset_hour = two_or_four_digits(t, pos + 1, 2);
    offset_minute = two_or_four_digits(t, pos + 4, 2);
    if (!offset_hour || !offset_minute || !at(pos + 3, ':')) return std::string(kNotADateTime);
    // Sign, two digits, colon, two digits: "+02:00" at 19 has its hour at 20, its colon at 22 and
    // its minute at 23, and ends before 25.
    pos += 6;
  } else {
    return std::string(kNotADateTime);
  }
  if (pos != t.size()) return std::string(kNotADateTime);
  const auto out_of_range = [](std::string_view what) { return fmt::format(fmt::runtime(kOutOfRange), what); };
  if (*month < 1 || *month > 12) return out_of_range("month");
  // Relies on the month check just above to keep days_in_month within its table.
  if (*day < 1 || *day > days_in_month(*year, *month)) return out_of_range("day");
  if (*hour > 23) return out_of_range("hour");
  if (*minute > 59) return out_of_range("minute");
  if (*second > 60) return out_of_range("second");  // 60: a leap second
  if (*offset_hour > 23 || *offset_minute > 59) return out_of_range("offset");
  return std::nullopt;
}

std::string invalid_value(std::string_view field, std::string_view reason) {
  return fmt::format(fmt::runtime(kInvalidValue), field, reason);
}

// A text member: none when absent or null.
zb::Result<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                  std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_value(key, kExpectedText));
  return std::optional<std::string>(*v->as_string());
}

// A wrong type and a missing or null member give different messages. An empty text counts as set.
zb::Result<std::string, std::string> required_text(const json::Value& object, std::string_view key) {
  auto text = optional_text(object, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(fmt::format(fmt::runtime(kFieldNotSet), key));
  return std::move(**text);
}

}  // namespace

std::string_view update_platform_key() { return kPlatformKey; }

// Equal precedence gives false, so the running version is not newer than itself. When both texts
// are malformed, the error names `announced`.
zb::Result<bool, std::string> is_newer_version(std::string_view announced, std::string_view running) {
  const auto a = parse_semver(announced);
  if (!a) return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), announced));
  const auto r = parse_semver(running);
  if (!r) return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), running));
  return compare(*a, *r) > 0;
}

zb::Result<void, std::string> check_semantic_version(std::string_view version) {
  if (!parse_semver(version)) return std::unexpected(fmt::format(fmt::runtime(kNotAVersion), version));
  return {};
}

zb::Result<LauncherRelease, std::string> read_release_description(std::string_view text) {
  auto doc = json::parse(text, json::DuplicateKeys::error);
  if (!doc) return std::unexpected(fmt::format(fmt::runtime(kUnreadable), doc.error().text()));
  if (!doc->is_object()) return std::unexpected(fmt::format(fmt::runtime(kUnreadable), kExpectedObject));

  LauncherRelease release;
  auto version = required_text(*doc, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (!parse_semver(*version)) {
    return std::unexpected(invalid_value("version", fmt::format(fmt::runtime(kNotAVersion), *version)));
  }
  release.version = std::move(*version);

  auto notes = optional_text(*doc, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  release.notes = std::move(*notes);

  auto pub_date = optional_text(*doc, "pub_date");
  if (!pub_date) return std::unexpected(std::move(pub_date.error()));
  // The date is checked but not converted; the release carries the text as published.
  if (*pub_date) {
    if (auto fault = date_time_fault(**pub_date)) return std::unexpected(invalid_value("pub_date", *fault));
  }
  release.pub_date = std::move(*pub_date);

  // The package of this platform, or the one package for all.
  const json::Value* source = &*doc;
  if (const json::Value* platforms = doc->find("platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(invalid_value("platforms", kExpectedObject));
    // From here on the top-level url and signature are ignored: a `platforms` object without this
    // platform's key is an error, not a reason to fall back to them. `source` points into `doc`,
    // which must live until both are read.
    source = platforms->find(kPlatformKey);
    if (source == nullptr) return std::unexpected(fmt::format(fmt::runtime(kNoPlatform), kPlatformKey));
    if (!source->is_object()) {
      return std::unexpected(invalid_value(fmt::format("platforms.{}", kPlatformKey), kExpectedObject));
    }
  }
  auto url = required_text(*source, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  // Parsed just for the check; the release keeps the address as written.
  if (auto parsed = common::Url::parse(*url); !parsed) return std::unexpected(invalid_value("url", parsed.error().text()));
  release.url = std::move(*url);
  auto signature = required_text(*source, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  release.signature = std::move(*signature);
  return release;
}

}  // namespace zb::platform
