#include "common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"

namespace zb::common::json {
namespace {

constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kObjectEof = "EOF while parsing an object";
constexpr std::string_view kObjectSeparator = "expected `,` or `}`";
constexpr std::string_view kListEof = "EOF while parsing a list";
constexpr std::string_view kListSeparator = "expected `,` or `]`";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the run of plain string bytes from `from` ends: at the first quote,
// backslash or control byte, else at the end of `bytes`. `high` is set when
// the run holds a byte of 0x80 or above, which only then needs the UTF-8
// check. Sixteen bytes at a time: the texts of manifests and records are
// long runs of plain ASCII.
std::size_t plain_run_end(std::string_view bytes, std::size_t from, bool& high) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops != 0) {
      const int at = __builtin_ctz(stops);
      if ((highs & ((1u << at) - 1)) != 0) high = true;
      return i + static_cast<std::size_t>(at);
    }
    if (highs != 0) high = true;
  }
#endif
  for (; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '"' || b == '\\' || b < 0x20) break;
    if (b >= 0x80) high = true;
  }
  return i;
}

// from_chars calls both overflow and underflow "out of range"; which one it
// was follows from the decimal magnitude of the first significant digit.
bool overflows(std::string_view lexeme) {
  std::size_t i = lexeme.starts_with('-') ? 1 : 0;
  long long lead = -1;  // power of ten of the first significant digit
  bool found = false;
  long long int_digits = 0;
  for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
    if (found || lexeme[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    lead = int_digits - 1;
  } else if (i < lexeme.size() && lexeme[i] == '.') {
    long long zeros = 0;
    for (++i; i < lexeme.size() && lexeme[i] == '0'; ++i) ++zeros;
    lead = -zeros - 1;
  }
  while (i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E') ++i;
  long long exponent = 0;
  if (i < lexeme.size()) {
    ++i;
    bool negative = false;
    if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      exponent = std::min<long long>(exponent * 10 + (lexeme[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// Members of one object while it is read with last-wins keys; large objects
// get an index so that reading stays linear.
class ObjectBuilder {
 public:
  // True when the key was new.
  bool put(std::string key, Value value) {
    if (members_.size() < 16) {
      for (auto& m : members_) {
        if (m.key == key) {
          m.value = std::move(value);
          return false;
        }
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].key, i);
      }
      const auto [it, inserted] = index_.emplace(key, members_.size());
      if (!inserted) {
        members_[it->second].value = std::move(value);
        return false;
      }
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return true;
  }
  bool contains(const std::string& key) const {
    if (!index_.empty()) return index_.contains(key);
    return std::any_of(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  }
  Object take() { return std::move(members_); }

 private:
  Object members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// UTF-8 checked piece by piece. A run of raw string bytes ends at an escape
// or the closing quote; a sequence may straddle two pieces of one run, never
// two runs (what an escape decodes to is always whole).
class Utf8Check {
 public:
  void add(std::string_view piece) {
    if (!valid_ || piece.empty()) return;
    if (pending_size_ > 0) {
      const std::size_t take = std::min(sequence_length(pending_[0]) - pending_size_, piece.size());
      piece.copy(pending_ + pending_size_, take);
      pending_size_ += take;
      piece.remove_prefix(take);
      if (pending_size_ < sequence_length(pending_[0])) return;
      valid_ = is_valid_utf8({pending_, pending_size_});
      pending_size_ = 0;
      if (!valid_) return;
    }
    // A sequence cut off at the end of the piece waits for the next one.
    std::size_t body = piece.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
      const char b = piece[piece.size() - back];
      if ((static_cast<unsigned char>(b) & 0xC0) == 0x80) continue;
      if (sequence_length(b) > back) body = piece.size() - back;
      break;
    }
    valid_ = is_valid_utf8(piece.substr(0, body));
    pending_size_ = piece.size() - body;
    piece.copy(pending_, pending_size_, body);
  }
  void end_run() {
    if (pending_size_ > 0) valid_ = false;
    pending_size_ = 0;
  }
  bool valid() const { return valid_; }
  // Whether a sequence begun in an earlier piece waits for its end.
  bool waiting() const { return pending_size_ > 0; }

 private:
  // What the lead byte announces; 1 for anything else, which the check of
  // the whole sequence then judges.
  static std::size_t sequence_length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
  }

  char pending_[4] = {};
  std::size_t pending_size_ = 0;
  bool valid_ = true;
};

}  // namespace

// The piece of a streamed input held, and what the positions of faults need
// of the bytes already let go.
struct Reader::Stream {
  Source* source = nullptr;
  std::string buffer;
  std::size_t offset = 0;        // where buffer[0] lies in the input
  std::size_t lines_before = 0;  // LFs before offset
  std::size_t line_start = 0;    // where the line that holds offset begins
  // While a number is read: where its text begins in the buffer, which is
  // kept until the number ends.
  std::optional<std::size_t> number_start;
  std::optional<std::string> failure;  // of the source, or of a number too long
  bool ended = false;
};

Reader::Reader(Source& source, SkippedNesting skipped)
    : bytes_(), skipped_nesting_(skipped), stream_(std::make_shared<Stream>()) {
  stream_->source = &source;
}

std::size_t Reader::offset() const { return stream_ ? stream_->offset : 0; }

bool Reader::refill() {
  if (!stream_ || stream_->ended) return false;
  Stream& s = *stream_;
  // The last consumed byte stays: a fault may lie there.
  std::size_t keep = pos_ == 0 ? 0 : pos_ - 1;
  if (s.number_start) {
    // One byte past the bound is held, for the fault there.
    if (pos_ - *s.number_start > kStreamedHoldBytes) {
      s.failure = fmt::format("number longer than {} bytes", kStreamedHoldBytes);
      s.ended = true;
      return false;
    }
    keep = std::min(keep, *s.number_start);
    *s.number_start -= keep;
  }
  // Found with memchr: a byte loop over every piece cost about a seventh of
  // reading a large record, and the records the engine writes hold no LF.
  const char* const gone = bytes_.data();
  const char* const gone_end = gone + keep;
  for (const char* lf = gone; lf < gone_end; ++lf) {
    lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(gone_end - lf)));
    if (lf == nullptr) break;
    ++s.lines_before;
    s.line_start = s.offset + static_cast<std::size_t>(lf - gone) + 1;
  }
  s.offset += keep;
  const std::size_t kept = bytes_.size() - keep;
  // Moved before the buffer may grow: bytes_ lies in it.
  if (kept > 0) std::memmove(s.buffer.data(), bytes_.data() + keep, kept);
  if (s.buffer.size() < kept + kPieceBytes) s.buffer.resize(kept + kPieceBytes);
  pos_ -= keep;
  bytes_ = std::string_view(s.buffer.data(), kept);
  auto got = s.source->read(std::span<char>(s.buffer.data() + kept, kPieceBytes));
  if (!got || *got == 0) {
    if (!got) s.failure = std::move(got.error());
    s.ended = true;
    return false;
  }
  bytes_ = std::string_view(s.buffer.data(), kept + std::min(*got, kPieceBytes));
  return true;
}

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// `consumed` counts from the start of the bytes held; the fault byte is
// always among them.
Error Reader::position_error(std::string message, std::size_t consumed) const {
  Error e{std::move(message), 1, 0};
  if (stream_ && stream_->failure) e.message = *stream_->failure;
  const std::size_t base = offset();
  if (consumed == 0) return e;
  const std::size_t fault = consumed - 1;
  const auto before = bytes_.substr(0, fault);
  e.line = 1 + (stream_ ? stream_->lines_before : 0) +
           static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto lf = before.rfind('\n');
  const std::size_t line_start = lf != std::string_view::npos ? base + lf + 1 : stream_ ? stream_->line_start : 0;
  e.column = base + consumed - line_start;
  return e;
}

Error Reader::error_at_last(std::string message) const { return position_error(std::move(message), pos_); }

// REQUIRES: more() was asked at the cursor, so the end of bytes_ is the end
// of the input.
Error Reader::error_at_next(std::string message) const {
  return position_error(std::move(message), std::min(pos_ + 1, bytes_.size()));
}

std::optional<char> Reader::peek_after_space() {
  do {
    while (pos_ < bytes_.size() && is_space(bytes_[pos_])) ++pos_;
    if (pos_ < bytes_.size()) return bytes_[pos_];
  } while (refill());
  return std::nullopt;
}

Result<void> Reader::consume_colon() {
  colon_pending_ = false;
  const auto c = peek_after_space();
  if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error_at_next("expected `:`"));
  ++pos_;
  return {};
}

Result<char> Reader::peek_value() {
  if (colon_pending_) {
    if (auto r = consume_colon(); !r) return std::unexpected(std::move(r.error()));
  }
  const auto c = peek_after_space();
  if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
  return *c;
}

Result<void> Reader::scan_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (!more()) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (bytes_[pos_++] != expected) return std::unexpected(error_at_last("expected ident"));
  }
  return {};
}

Result<void> Reader::scan_number_syntax() {
  if (bytes_[pos_] == '-') ++pos_;
  if (!more()) return std::unexpected(error_at_last("EOF while parsing a value"));
  const char first = bytes_[pos_++];
  if (first == '0') {
    if (more() && is_digit(bytes_[pos_])) return std::unexpected(error_at_next("invalid number"));
  } else if (is_digit(first)) {
    while (more() && is_digit(bytes_[pos_])) ++pos_;
  } else {
    return std::unexpected(error_at_last("invalid number"));
  }
  if (more() && bytes_[pos_] == '.') {
    ++pos_;
    if (!more()) return std::unexpected(error_at_next("EOF while parsing a value"));
    if (!is_digit(bytes_[pos_])) return std::unexpected(error_at_next("invalid number"));
    while (more() && is_digit(bytes_[pos_])) ++pos_;
  }
  if (more() && (bytes_[pos_] == 'e' || bytes_[pos_] == 'E')) {
    ++pos_;
    if (more() && (bytes_[pos_] == '+' || bytes_[pos_] == '-')) ++pos_;
    if (!more()) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (!is_digit(bytes_[pos_++])) return std::unexpected(error_at_last("invalid number"));
    while (more() && is_digit(bytes_[pos_])) ++pos_;
  }
  return {};
}

Result<Number> Reader::scan_number() {
  std::size_t start = pos_;
  if (stream_) stream_->number_start = start;
  auto syntax = scan_number_syntax();
  if (stream_) {
    start = *stream_->number_start;
    stream_->number_start.reset();
    // Whatever ended the scan after the bound, the fault lies there.
    if (pos_ - start > kStreamedHoldBytes) {
      pos_ = start + kStreamedHoldBytes + 1;
      return std::unexpected(error_at_last(fmt::format("number longer than {} bytes", kStreamedHoldBytes)));
    }
  }
  if (!syntax) return std::unexpected(std::move(syntax.error()));
  const auto lexeme = bytes_.substr(start, pos_ - start);
  const bool negative = lexeme.front() == '-';
  if (lexeme.find_first_of(".eE") == std::string_view::npos) {
    const auto digits = negative ? lexeme.substr(1) : lexeme;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (!negative) return Number{magnitude};
      // -0 is a double, as is anything below INT64_MIN.
      if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Number{static_cast<std::int64_t>(0 - magnitude)};
      }
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(lexeme)) return std::unexpected(error_at_last("number out of range"));
    d = negative ? -0.0 : 0.0;
  }
  return Number{d};
}

Result<std::uint32_t> Reader::scan_hex4() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (!more()) return std::unexpected(error_at_next("EOF while parsing a string"));
    const int v = hex_value(bytes_[pos_++]);
    if (v < 0) return std::unexpected(error_at_last("invalid escape"));
    n = n * 16 + static_cast<std::uint32_t>(v);
  }
  return n;
}

Result<void> Reader::scan_string(std::string& out, std::size_t max_bytes, LongText long_text, bool* dropped) {
  out.clear();
  return scan_string_bytes(&out, true, max_bytes, long_text, dropped);
}

Result<std::string_view> Reader::scan_string_view(std::size_t max_bytes, LongText long_text, bool* dropped) {
  // Most strings are one run of plain bytes up to the closing quote: seen
  // where they stand. Anything else is read again from its start the one
  // way every string is read, with that way's values and faults.
  const std::size_t start = pos_;
  bool high = false;
  const std::size_t end = plain_run_end(bytes_, start, high);
  if (end < bytes_.size() && bytes_[end] == '"' && end - start <= max_bytes &&
      (!high || is_valid_utf8(bytes_.substr(start, end - start)))) {
    pos_ = end + 1;
    return bytes_.substr(start, end - start);
  }
  if (auto r = scan_string(scratch_, max_bytes, long_text, dropped); !r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch_);
}

// The form of a string without its meaning: escapes are checked but not
// decoded, so a lone surrogate escape passes; the raw bytes must still be
// UTF-8.
Result<void> Reader::scan_string_syntax() {
  return scan_string_bytes(nullptr, false, std::string::npos, LongText::fault, nullptr);
}

// The cursor is just past the opening quote. `out` (none: nothing kept)
// takes the unescaped text up to `max_bytes`; `decode` checks the meaning of
// the escapes too.
Result<void> Reader::scan_string_bytes(std::string* out, bool decode, std::size_t max_bytes, LongText long_text,
                                       bool* dropped) {
  Utf8Check utf8;
  // Appends `text`, which was raw input just consumed or what one escape
  // decodes to; false after a text too long, the cursor then at the byte
  // that passed the bound (an escape is one whole such byte).
  const auto keep = [&](std::string_view text, bool raw) {
    if (out == nullptr) return true;
    if (out->size() + text.size() <= max_bytes) {
      out->append(text);
      return true;
    }
    if (long_text == LongText::dropped) {
      out->clear();
      out = nullptr;
      if (dropped) *dropped = true;
      return true;
    }
    if (raw) pos_ = pos_ - text.size() + (max_bytes - out->size()) + 1;
    return false;
  };
  const auto too_long = [&] { return error_at_last(fmt::format("string longer than {} bytes", max_bytes)); };
  char decoded[4];
  while (true) {
    const std::size_t run = pos_;
    bool high = false;
    pos_ = plain_run_end(bytes_, pos_, high);
    const auto piece = bytes_.substr(run, pos_ - run);
    // Plain ASCII is valid UTF-8, unless a sequence cut off at the end of
    // the piece before waits for its continuation bytes.
    if (high || utf8.waiting()) utf8.add(piece);
    if (!keep(piece, true)) return std::unexpected(too_long());
    if (!more()) return std::unexpected(error_at_next("EOF while parsing a string"));
    const char b = bytes_[pos_];
    // The end of the piece held, not of the run: it goes on in the next one.
    if (b != '"' && b != '\\' && static_cast<unsigned char>(b) >= 0x20) continue;
    ++pos_;
    utf8.end_run();
    if (b == '"') {
      // Checked once the string is whole, so a later syntax fault wins.
      if (!utf8.valid()) return std::unexpected(error_at_last("invalid unicode code point"));
      return {};
    }
    if (b != '\\') return std::unexpected(error_at_last(std::string(kControlCharacter)));
    if (!more()) return std::unexpected(error_at_next("EOF while parsing a string"));
    std::size_t length = 1;
    switch (bytes_[pos_++]) {
      case '"':
        decoded[0] = '"';
        break;
      case '\\':
        decoded[0] = '\\';
        break;
      case '/':
        decoded[0] = '/';
        break;
      case 'b':
        decoded[0] = '\b';
        break;
      case 'f':
        decoded[0] = '\f';
        break;
      case 'n':
        decoded[0] = '\n';
        break;
      case 'r':
        decoded[0] = '\r';
        break;
      case 't':
        decoded[0] = '\t';
        break;
      case 'u': {
        auto n = scan_hex4();
        if (!n) return std::unexpected(std::move(n.error()));
        if (!decode) {
          length = 0;
          break;
        }
        char32_t cp = *n;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (const char expected : {'\\', 'u'}) {
            if (!more()) return std::unexpected(error_at_next("EOF while parsing a string"));
            if (bytes_[pos_++] != expected) return std::unexpected(error_at_last("unexpected end of hex escape"));
          }
          auto low = scan_hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        std::string utf;
        append_utf8(utf, cp);
        length = utf.copy(decoded, sizeof decoded);
        break;
      }
      default:
        return std::unexpected(error_at_last("invalid escape"));
    }
    if (!keep(std::string_view(decoded, length), false)) return std::unexpected(too_long());
  }
}

Error Reader::invalid_type(std::string_view expected) {
  auto c = peek_value();
  if (!c) return std::move(c.error());
  std::string found;
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = scan_literal("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = scan_literal("rue"); !r) return std::move(r.error());
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = scan_literal("alse"); !r) return std::move(r.error());
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      // A streamed input may hold a string of any length here; it is not
      // kept whole only to be named.
      const std::size_t most = stream_ ? kStreamedHoldBytes : std::string::npos;
      if (auto r = scan_string(scratch_, most); !r) return std::move(r.error());
      found = describe_string(scratch_);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = scan_number();
        if (!n) return std::move(n.error());
        found = describe_number(*n);
        break;
      }
      return error_at_next("expected value");
  }
  return error_at_last(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  return read_string(expected, std::string::npos);
}

Result<std::string_view> Reader::read_string_view(std::string_view expected, std::size_t max_bytes) {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return scan_string_view(max_bytes, LongText::fault, nullptr);
}

Result<std::string> Reader::read_string(std::string_view expected, std::size_t max_bytes) {
  auto text = read_string_view(expected, max_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<bool> Reader::read_bool() {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != 't' && *c != 'f') return std::unexpected(invalid_type("a boolean"));
  ++pos_;
  if (auto r = scan_literal(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
  return *c == 't';
}

Result<Number> Reader::read_number(std::string_view expected) {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(expected));
  return scan_number();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  if (const auto* u = std::get_if<std::uint64_t>(&*n); u && *u <= max) return *u;
  const char* kind = std::holds_alternative<double>(*n) ? "type" : "value";
  return std::unexpected(error_at_last(fmt::format("invalid {}: {}, expected {}", kind, describe_number(*n), expected)));
}

Result<bool> Reader::read_null() {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != 'n') return false;
  ++pos_;
  if (auto r = scan_literal("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<void> Reader::enter(char open, std::string_view expected) {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != open) return std::unexpected(invalid_type(expected));
  if (depth_ == kMaxDepth) return std::unexpected(error_at_next("recursion limit exceeded"));
  ++pos_;
  first_[++depth_] = true;
  return {};
}

Result<void> Reader::enter_object(std::string_view expected) { return enter('{', expected); }

Result<void> Reader::enter_array(std::string_view expected) { return enter('[', expected); }

Result<std::optional<char>> Reader::next_item(char close, std::string_view eof_text,
                                              std::string_view separator_text, bool& first) {
  auto c = peek_after_space();
  if (!c) return std::unexpected(error_at_next(std::string(eof_text)));
  if (*c == close) return std::optional<char>{};
  if (*c == ',' && !first) {
    ++pos_;
    c = peek_after_space();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_next(std::string(separator_text)));
  }
  if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
  if (*c == close) return std::unexpected(error_at_next("trailing comma"));
  return c;
}

Result<std::optional<std::string>> Reader::next_key() {
  auto key = next_key(std::string::npos, LongText::fault);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*key)->text));
}

Result<std::optional<BoundedKey>> Reader::next_key(std::size_t max_bytes, LongText long_text) {
  auto key = next_key_view(max_bytes, long_text);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<BoundedKey>{};
  return std::optional<BoundedKey>(BoundedKey{std::string((*key)->text), (*key)->dropped});
}

Result<std::optional<KeyView>> Reader::next_key_view(std::size_t max_bytes, LongText long_text) {
  auto c = next_item('}', kObjectEof, kObjectSeparator, first_[depth_]);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) return std::optional<KeyView>{};
  if (**c != '"') return std::unexpected(error_at_next("key must be a string"));
  ++pos_;
  KeyView key;
  auto text = scan_string_view(max_bytes, long_text, &key.dropped);
  if (!text) return std::unexpected(std::move(text.error()));
  key.text = key.dropped ? std::string_view() : *text;
  colon_pending_ = true;
  return std::optional<KeyView>(key);
}

Result<void> Reader::leave_object() {
  const auto c = peek_after_space();
  if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (*c == ',') return std::unexpected(error_at_next("trailing comma"));
  if (*c != '}') return std::unexpected(error_at_next("trailing characters"));
  ++pos_;
  --depth_;
  return {};
}

Result<bool> Reader::next_element() {
  auto c = next_item(']', kListEof, kListSeparator, first_[depth_]);
  if (!c) return std::unexpected(std::move(c.error()));
  return c->has_value();
}

Result<void> Reader::leave_array() {
  const auto c = peek_after_space();
  if (!c) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (*c == ',') {
    ++pos_;
    const auto after = peek_after_space();
    return std::unexpected(error_at_next(after == ']' ? "trailing comma" : "trailing characters"));
  }
  if (*c != ']') return std::unexpected(error_at_next("trailing characters"));
  ++pos_;
  --depth_;
  return {};
}

Result<void> Reader::finish() {
  if (peek_after_space()) return std::unexpected(error_at_next("trailing characters"));
  // A source that failed did not reach the end of the input.
  if (stream_ && stream_->failure) return std::unexpected(error_at_next(""));
  return {};
}

Result<Value> Reader::read_value(DuplicateKeys duplicates) {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
      if (auto r = scan_literal(rest); !r) return std::unexpected(std::move(r.error()));
      if (*c == 'n') return Value();
      return Value(*c == 't');
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = scan_string(s); !r) return std::unexpected(std::move(r.error()));
      return Value(std::move(s));
    }
    case '[': {
      if (auto r = enter_array(); !r) return std::unexpected(std::move(r.error()));
      Array items;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read_value(duplicates);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      if (auto r = leave_array(); !r) return std::unexpected(std::move(r.error()));
      return Value(std::move(items));
    }
    case '{': {
      if (auto r = enter_object(); !r) return std::unexpected(std::move(r.error()));
      ObjectBuilder members;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (duplicates == DuplicateKeys::error && members.contains(**key)) {
          return std::unexpected(error_at_last(fmt::format("duplicate field `{}`", **key)));
        }
        auto item = read_value(duplicates);
        if (!item) return item;
        members.put(std::move(**key), std::move(*item));
      }
      if (auto r = leave_object(); !r) return std::unexpected(std::move(r.error()));
      return Value(members.take());
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = scan_number();
        if (!n) return std::unexpected(std::move(n.error()));
        return std::visit([](auto v) { return Value(v); }, *n);
      }
      return std::unexpected(error_at_next("expected value"));
  }
}

Result<void> Reader::skip_scalar(char c) {
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      ++pos_;
      return scan_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    case '"':
      ++pos_;
      return scan_string_syntax();
    default:
      if (c == '-' || is_digit(c)) return scan_number_syntax();
      return std::unexpected(error_at_next("expected value"));
  }
}

// Iterative, with one bit a level on the heap: a skipped value may nest as
// deep as the input is long without touching the stack.
Result<void> Reader::skip_value() {
  auto c = peek_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '[' && *c != '{') return skip_scalar(*c);

  std::vector<bool> in_object;  // per open container: object, else array
  // The fault of a read that would go one level too deep, at its bracket.
  const auto too_deep = [&] {
    return skipped_nesting_ == SkippedNesting::limited && depth_ + in_object.size() == kMaxDepth;
  };
  if (too_deep()) return std::unexpected(error_at_next("recursion limit exceeded"));
  in_object.push_back(*c == '{');
  ++pos_;
  bool first = true;
  while (!in_object.empty()) {
    const bool object = in_object.back();
    auto item = object ? next_item('}', kObjectEof, kObjectSeparator, first)
                       : next_item(']', kListEof, kListSeparator, first);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) {
      ++pos_;  // the closing bracket, seen by next_item
      in_object.pop_back();
      first = false;  // the container just closed was an item of its parent
      continue;
    }
    char value = **item;
    if (object) {
      if (value != '"') return std::unexpected(error_at_next("key must be a string"));
      ++pos_;
      if (auto r = scan_string_syntax(); !r) return r;
      if (auto r = consume_colon(); !r) return r;
      const auto after = peek_after_space();
      if (!after) return std::unexpected(error_at_next("EOF while parsing a value"));
      value = *after;
    }
    if (value == '[' || value == '{') {
      if (too_deep()) return std::unexpected(error_at_next("recursion limit exceeded"));
      in_object.push_back(value == '{');
      ++pos_;
      first = true;
    } else if (auto r = skip_scalar(value); !r) {
      return r;
    }
  }
  return {};
}

Result<Value> parse(std::string_view bytes, DuplicateKeys duplicates) {
  Reader in(bytes);
  auto value = in.read_value(duplicates);
  if (!value) return value;
  if (auto r = in.finish(); !r) return std::unexpected(std::move(r.error()));
  return value;
}

std::string positional_double(double d) {
  char buf[64];
  // Scientific form gives the shortest round-trip digits and their exponent.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.find_first_of("0123456789") == std::string_view::npos) return std::string(sci);  // inf, nan
  const bool negative = sci.starts_with('-');
  const auto e_at = sci.find('e');
  std::string digits;
  for (const char ch : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_at + 1);
  const auto exp_digits = exp_text.substr(exp_text[0] == '+' || exp_text[0] == '-' ? 1 : 0);
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
  if (exp_text[0] == '-') exponent = -exponent;

  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_number(const Number& n) {
  if (const auto* d = std::get_if<double>(&n)) return fmt::format("floating point `{}`", positional_double(*d));
  return std::visit([](auto v) { return fmt::format("integer `{}`", v); }, n);
}

std::string describe_string(std::string_view s) { return fmt::format("string {}", quoted(s)); }

std::string describe(const Value& v) {
  struct Visit {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t n) const { return describe_number(Number{n}); }
    std::string operator()(std::uint64_t n) const { return describe_number(Number{n}); }
    std::string operator()(double d) const { return describe_number(Number{d}); }
    std::string operator()(const std::string& s) const { return describe_string(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visit{}, v.storage());
}

}  // namespace zb::common::json
