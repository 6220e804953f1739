/*
 * Parses URL text into components, normalises them, and converts form data to and from pairs.
 * Input first loses tabs, line breaks and invalid UTF-8, then runs through one state machine,
 * Url::Parser, which writes into a Url; its host state hands the authority's host to the IPv4,
 * IPv6 and IDNA helpers. Parsing, joining and the setters share that machine: full parsing starts
 * at the scheme, while a setter enters at the state for its own component. After a successful run
 * the href is rebuilt from the components by serialize(), so code that changes a component must
 * call it before the href is read.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::common {

std::string_view UrlError::text() const {
  switch (kind_) {
    case Kind::EmptyHost: return "empty host";
    case Kind::InvalidInternationalDomainName: return "invalid international domain name";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidIpv4Address: return "invalid IPv4 address";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
    case Kind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case Kind::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn't have a host to set";
    case Kind::Overflow: return "URLs more than 4 GB are not supported";
    case Kind::UnsupportedScheme: return "unsupported URL scheme";
  }
  // Reached only when kind_ holds a value outside the enumerators, since each case above returns.
  return "invalid URL";
}

namespace {

using Kind = UrlError::Kind;

// Gives every failure path one return expression that converts to a Result of whichever value type
// the caller has.
std::unexpected<UrlError> fail(Kind kind) { return std::unexpected(UrlError(kind)); }

// Checked on the raw input and again on the finished href, because encoding can make the text
// longer.
constexpr std::size_t kMaxLength = UINT32_MAX;

// These tests take int rather than char so that the end marker -1 can be passed straight in; it
// matches no class. They cover ASCII only and do not depend on the locale.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first: any other character falls through to the last line
// and gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Bytes outside printable ASCII are encoded in every set, so each byte of a UTF-8 sequence is
// escaped separately. '%' is listed only in Component and Form; the other sets leave it alone,
// which keeps escapes already in a URL from being encoded twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return in(" \"<>`");
    case EncodeSet::Query: return in(" \"#<>");
    case EncodeSet::SpecialQuery: return in(" \"#<>'");
    case EncodeSet::Path: return in(" \"#<>?`{}");
    case EncodeSet::Userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::Component: return in(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::Form: return in(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

// Writes upper-case hex, high half first: byte 0x2F becomes "%2F".
void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (needs_encoding(b, set)) {
    percent_encode_byte(out, b);
  } else {
    out += c;
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// A '%' without two hex digits after it is copied as it stands, so "100%" and "%zz" come through
// unchanged. Decoding is a single pass: "%2541" gives "%41", not "A". The result may hold
// arbitrary bytes, which is why callers pass it on to replace_invalid_utf8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// UTF-8 decode without BOM handling: invalid sequences become U+FFFD.
std::string replace_invalid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_code_point(text, pos));
  return out;
}

// Besides giving the port, this table defines most of the special schemes through
// is_special_scheme, so adding an entry here also changes how slashes, hosts and queries of that
// scheme are parsed.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it has to be named separately.
bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// Percent-encoded dots count as dots. The path encode set leaves '%' alone, so "%2e" reaches these
// tests just as it was written.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Returns at least one part, even for empty input, so callers may use back() without a check. A
// trailing separator yields a trailing empty part: "a." gives "a" and "". The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// ---- hosts ----

// Values above this only need to compare as too large, so they saturate.
constexpr std::uint64_t kIpv4Cap = std::uint64_t{1} << 40;

// Reads one part as hexadecimal after "0x", octal after a leading "0", and decimal otherwise. A
// bare "0x" leaves no digits and counts as 0, while "08" fails because 8 is not an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping at every step keeps a long run of digits from wrapping round to a small, acceptable
    // value. The cap of 2^40 is above the largest limit parse_ipv4 tests, 2^32.
    value = std::min(value * radix + digit, kIpv4Cap);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts; the last one fills all the bytes the others leave. "1.256" has two
// parts, so the last may go up to 2^24 - 1, and the result is 1.0.1.0.
zb::Result<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(Kind::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail(Kind::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(Kind::InvalidIpv4Address);
  // With n parts the last has 5 - n bytes: the limit is 2^32 for one part and 256 for four. The
  // parts vector is never empty, so back() is valid.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(Kind::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  // Part i lands in byte i counted from the top, so the first is shifted by 24 bits, the second by
  // 16 and the third by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text without its brackets and fills eight 16-bit pieces from left to right. Pieces
// after a "::" are first stored directly behind it and moved to the end once their number is
// known.
zb::Result<Ipv6, UrlError> parse_ipv6(std::string_view in) {
  const auto bad = fail(Kind::InvalidIpv6Address);
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives -1, so lookahead needs no bounds checks. The cast to unsigned char
  // keeps a 0xFF byte from looking like that end marker.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // The gap takes up one piece itself, and compress is the index of the first piece after it. A
    // second "::" is refused further down because the position is then already set.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex were really the first decimal number of an embedded
    // IPv4 address, so p goes back to read them again.
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const auto n = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            // The first digit is stored apart from the others so that a following digit can detect
            // a leading zero: "0" is accepted, "01" is not.
            v4 = n;
          } else if (*v4 == 0) {
            return bad;
          } else {
            *v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 0x0102. The index therefore moves
        // on only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails, while "1::" passes because
      // the second colon is still there.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after the gap to the end by swapping them with zeros, last one first. For
  // "::1", compress is 1 and piece is 2, so one swap takes the value from index 1 to index 7.
  // Without a gap all eight pieces must have been given.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero piece is never compressed, and the strict comparison below
  // keeps the earlier of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // The piece before the run has already written its own colon, so only one more is needed,
    // except at the very start. The pieces 1,0,0,2,0,0,0,3 give "[1:0:0:2::3]".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because domains are checked after decoding; one that remains, as from "%2541",
// would read as an escape in the serialized host.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened once on first use and shared by all later calls. If opening fails the null result stays
// for the life of the process, so callers must check for it.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                            UIDNA_CHECK_CONTEXTJ,
                        &status));
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off, so those error
// bits do not count.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Pure ASCII names without a punycode label only need lower-casing and skip ICU altogether, so
// they work even when uts46() returns null. Everything else goes through ICU's mapping and
// validation.
zb::Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    bool punycode = false;
    // "xn--" labels are ASCII too, but their encoded content has to be validated, so they rule out
    // the shortcut.
    for (auto label : split(domain, '.')) punycode = punycode || (label.size() >= 4 && iequals(label.substr(0, 4), "xn--"));
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = to_lower(c);
      return out;
    }
  }
  const UIDNA* idna = uts46();
  // The size limit keeps both the input length and the first buffer, twice the input plus 16,
  // within the int32 lengths that ICU takes.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return fail(Kind::InvalidInternationalDomainName);
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second attempt uses a buffer of exactly
    // that size. A second overflow counts as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // A length of zero means that the mapping removed every character; such a name is refused
    // rather than becoming an empty host.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0)
      return fail(Kind::InvalidInternationalDomainName);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail(Kind::InvalidInternationalDomainName);
}

// Returns the host in its serialized form: IPv6 in brackets, IPv4 as four decimal numbers. With
// opaque set, used for non-special schemes, there is no decoding, lower-casing or IPv4 detection,
// so "EXAMPLE" keeps its case.
zb::Result<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(Kind::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (opaque) {
    for (char c : input)
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail(Kind::InvalidDomainCharacter);
    return percent_encode(input, EncodeSet::C0Control);
  }
  // The order matters: escapes are decoded before the IDNA mapping, and forbidden characters and
  // IPv4 are looked for in the mapped result. Otherwise an escaped delimiter such as "%2F" or an
  // escaped digit would get past those checks.
  const std::string domain = replace_invalid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail(Kind::InvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) {
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    return serialize_ipv4(*ipv4);
  }
  return ascii;
}

// Tabs and line breaks never count; without a URL to change, leading and
// trailing C0 controls and spaces do not either.
std::string prepare_input(std::string_view input, bool trim) {
  // Setters pass false, so spaces at the ends of a new path or query are kept and encoded.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return replace_invalid_utf8(std::move(out));
}

}  // namespace

// The basic URL parser of the standard, byte by byte over UTF-8 (every
// character it treats specially is ASCII, and every non-ASCII byte is
// percent-encoded wherever it lands).
struct Url::Parser {
  // The states from Relative to RelativeSlash dereference base. They are entered only after base
  // was found non-null, and the setters' entry states never lead to them.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  // Lies outside the range of unsigned char, so no input byte can be mistaken for the end.
  static constexpr int kEof = -1;

  // Only a view: the prepared string must outlive run().
  std::string_view in;
  // Null when there is no base, which is also the case for the setters.
  const Url* base;
  // Filled in as parsing proceeds, so after a failure it may be half written; callers must discard
  // it then or work on a copy.
  Url& url;
  // Set only by the setters. It picks the first state and keeps delimiters that belong to other
  // components from ending the one being set.
  std::optional<State> state_override;

  // Each turn handles one byte in the current state, and the loop header then moves on. A state
  // that hands its byte to the next one does "--p" first, so the same byte is seen again. The end
  // of input is handled like a byte, which lets every state finish its buffer.
  zb::Result<void, UrlError> run() {
    State state = state_override.value_or(State::SchemeStart);
    // Positions are signed because p drops to -1 when the first byte is to be read again.
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    std::ptrdiff_t p = 0;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto at = [&](std::ptrdiff_t i) -> int {
      return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
    };

    for (;; ++p) {
      const int c = at(p);
      // Worked out anew on each turn, since the scheme becomes known only during parsing. Within
      // the turn that sets the scheme this value is still the old one, so those branches call
      // is_special_scheme themselves.
      const bool special = is_special_scheme(url.scheme_);
      const bool slash = c == '/' || (special && c == '\\');
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += to_lower(static_cast<char>(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += to_lower(static_cast<char>(c));
          } else if (c == ':') {
            url.scheme_ = std::move(buffer);
            buffer.clear();
            if (url.scheme_ == "file") return fail(Kind::UnsupportedScheme);
            if (is_special_scheme(url.scheme_)) {
              // With the same special scheme as the base, "http:a" is a relative reference;
              // otherwise an authority follows even if its slashes are absent.
              state = base && base->scheme_ == url.scheme_ ? State::SpecialRelativeOrAuthority
                                                           : State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              state = State::PathOrAuthority;
              ++p;
            } else {
              url.opaque_path_ = true;
              state = State::OpaquePath;
            }
          } else {
            // What looked like a scheme was not one, as in "a/b", so the scan starts over from the
            // first byte with an empty buffer.
            buffer.clear();
            state = State::NoScheme;
            p = -1;
          }
          break;

        case State::NoScheme:
          if (!base) return fail(Kind::RelativeUrlWithoutBase);
          // A base with an opaque path has no segments to resolve against, so only a reference
          // that is just a fragment can be applied to it.
          if (base->opaque_path_ && c != '#') return fail(Kind::RelativeUrlWithCannotBeABaseBase);
          if (base->opaque_path_) {
            url.scheme_ = base->scheme_;
            url.path_ = base->path_;
            url.opaque_path_ = true;
            url.query_ = base->query_;
            url.fragment_ = "";
            state = State::Fragment;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && at(p + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::Relative:
          url.scheme_ = base->scheme_;
          if (c == '/' || (is_special_scheme(url.scheme_) && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url.query_.reset();
              // Drops the base's last segment, so that "c" against "/a/b" gives "/a/c".
              shorten_path();
              state = State::Path;
              --p;
            }
          }
          break;

        case State::RelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            state = State::Path;
            --p;
          }
          break;

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // Only the last '@' ends the credentials, so an earlier one belongs to them and is put
            // back in escaped form: "a@b@c" gives user "a%40b" and host "c". The userinfo set does
            // not encode '%', so it is not escaped again.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // The first colon separates name and password and is dropped; later ones are part of
              // the password and get encoded.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == kEof || slash || c == '?' || c == '#') {
            if (at_sign_seen && buffer.empty()) return fail(Kind::EmptyHost);
            // What was buffered after the last '@' is host and port, so p goes back to just before
            // it and the Host state reads it again.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(Kind::EmptyHost);
            // The hostname setter takes no port.
            if (state_override) return fail(Kind::InvalidDomainCharacter);
            auto host = parse_host(buffer, !special);
            if (!host) return std::unexpected(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || slash || c == '?' || c == '#') {
            --p;
            if (special && buffer.empty()) return fail(Kind::EmptyHost);
            // An empty host is allowed for non-special schemes, but the setter may not leave
            // credentials or a port without a host to belong to.
            if (state_override && buffer.empty() &&
                (!url.username_.empty() || !url.password_.empty() || url.port_))
              return fail(Kind::EmptyHost);
            auto host = parse_host(buffer, !special);
            if (!host) return std::unexpected(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            if (state_override) return {};
            state = State::PathStart;
          } else {
            // Colons inside brackets belong to an IPv6 address and must not start the port.
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || slash || c == '?' || c == '#') {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after every digit, so the 32-bit value cannot overflow however long the
                // number is. Leading zeros are fine: "0080" is 80.
                if (port > 65535) return fail(Kind::InvalidPort);
              }
              const auto value = static_cast<std::uint16_t>(port);
              url.port_ = default_port(url.scheme_) == value ? std::nullopt : std::optional(value);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return fail(Kind::InvalidPort);
          }
          break;

        case State::PathStart:
          // A special URL enters the Path state even at the end of input, which is why its empty
          // path becomes "/".
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!state_override && c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (!state_override && c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            // The leading slash is consumed here because the Path state writes one before each
            // segment; any other byte is read again as part of the first segment.
            if (c != '/') --p;
          } else if (state_override && !url.host_) {
            url.path_ += '/';
          }
          break;

        case State::Path:
          if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
            // Dot segments are resolved as each segment ends: for "/a/b/../c", ".." cuts "/a/b" to
            // "/a" and then "/c" is added. A dot segment at the end still leaves a trailing slash,
            // so "/a/.." becomes "/".
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url.path_ += '/';
            } else if (is_single_dot(buffer)) {
              if (!slash) url.path_ += '/';
            } else {
              url.path_ += '/';
              url.path_ += buffer;
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            append_encoded(buffer, static_cast<char>(c), EncodeSet::Path);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c == ' ') {
            // A space right before the query or fragment is escaped, so that
            // the path cannot end in a space once they are removed.
            const int next = at(p + 1);
            url.path_ += next == '?' || next == '#' ? "%20" : " ";
          } else if (c != kEof) {
            append_encoded(url.path_, static_cast<char>(c), EncodeSet::C0Control);
          }
          break;

        case State::Query:
          if (!state_override && c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // Dereferences query_, so whoever enters this state must have set it to an empty
            // string first.
            append_encoded(*url.query_, static_cast<char>(c), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          }
          break;

        case State::Fragment:
          if (c != kEof) append_encoded(*url.fragment_, static_cast<char>(c), EncodeSet::Fragment);
          break;
      }
      // Tested after the state has run, so the end marker is always handled. A state that stepped
      // back leaves p at n - 1, and the next state then sees the end as well.
      if (p >= n) return {};
    }
  }

  void shorten_path() {
    // Needs a path that is empty or contains a slash, since erase() throws when rfind() finds
    // none. The path states keep this rule by writing '/' before each segment; opaque paths never
    // come here.
    if (!url.path_.empty()) url.path_.erase(url.path_.rfind('/'));
  }
};

zb::Result<Url, UrlError> Url::parse(std::string_view input) {
  if (input.size() > kMaxLength) return fail(Kind::Overflow);
  const std::string prepared = prepare_input(input, true);
  Url url;
  if (auto ok = Parser{prepared, nullptr, url, std::nullopt}.run(); !ok) return std::unexpected(ok.error());
  url.serialize();
  // Each encoded byte grows to three, so input within the limit can still give an href beyond it.
  if (url.href_.size() > kMaxLength) return fail(Kind::Overflow);
  return url;
}

// The base is used only where the reference leaves something out: one with its own scheme and
// authority takes nothing from it.
zb::Result<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  if (input.size() > kMaxLength) return fail(Kind::Overflow);
  const std::string prepared = prepare_input(input, true);
  Url url;
  if (auto ok = Parser{prepared, &base, url, std::nullopt}.run(); !ok) return std::unexpected(ok.error());
  url.serialize();
  if (url.href_.size() > kMaxLength) return fail(Kind::Overflow);
  return url;
}

zb::Result<Url, UrlError> Url::join(std::string_view reference) const { return parse(reference, *this); }

std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(*host_);
}

// An explicit port wins. The result can still be empty, for a scheme without a known default.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Does nothing for an opaque path. '?' and '#' in the argument do not end the path but are
// encoded, so "a?b" gives "/a%3Fb".
void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  const std::string prepared = prepare_input(path, false);
  // The Path state appends, so the old path must go first. The argument was copied just before, so
  // it may even be a view of this URL's own path.
  path_.clear();
  // Nothing in the path states can fail.
  (void)Parser{prepared, nullptr, *this, Parser::State::PathStart}.run();
  serialize();
}

// Empty text removes the query along with its '?', while "?" alone leaves an empty query that is
// still written. One leading '?' is dropped, and '#' is encoded rather than starting a fragment.
void Url::set_query(std::string_view query) {
  if (query.empty()) {
    query_.reset();
    serialize();
    return;
  }
  if (query.front() == '?') query.remove_prefix(1);
  const std::string prepared = prepare_input(query, false);
  query_ = "";
  (void)Parser{prepared, nullptr, *this, Parser::State::Query}.run();
  serialize();
}

zb::Result<void, UrlError> Url::set_host(std::string_view host) {
  if (opaque_path_) return fail(Kind::SetHostOnCannotBeABaseUrl);
  const std::string prepared = prepare_input(host, false);
  // The parser may fail after changing some fields, so it works on a copy; on error this URL stays
  // as it was.
  Url changed = *this;
  if (auto ok = Parser{prepared, nullptr, changed, Parser::State::Host}.run(); !ok) return ok;
  changed.serialize();
  *this = std::move(changed);
  return {};
}

// Must run after every change to a component, because href_ is stored rather than derived on
// demand. An empty host or query that is present still writes its delimiter, unlike one that is
// absent.
void Url::serialize() {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) fmt::format_to(std::back_inserter(out), ":{}", *port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

// Spaces become '+', and a literal '+', '&', '=' or '%' is escaped, so form_urldecode can split
// the result unambiguously: the pair "a b", "1+1" gives "a+b=1%2B1".
std::string form_urlencode(const std::vector<FormPair>& pairs) {
  std::string out;
  const auto append = [&out](std::string_view text) {
    for (char c : text) {
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, c, EncodeSet::Form);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i > 0) out += '&';
    append(name);
    out += '=';
    append(value);
  }
  return out;
}

// Empty pieces, as in "a&&b", are skipped; a piece without '=' becomes a name with an empty value.
// Only the first '=' separates, so "a=b=c" has the value "b=c".
std::vector<FormPair> form_urldecode(std::string_view text) {
  std::vector<FormPair> pairs;
  const auto decode = [](std::string_view piece) {
    // '+' has to be replaced before percent-decoding; the other way round, a "%2B" would first
    // become '+' and then a space.
    std::string plus(piece);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return replace_invalid_utf8(percent_decode(plus));
  };
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
  for (auto piece : split(text, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string());
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace zb::common
