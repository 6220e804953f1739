#pragma once
// The strict JSON pull reader (RFC 8259) and the whole-document parse.
// Guarantees: no comments, no trailing commas, no byte-order mark, white
// space only as space, tab, LF and CR; every string that is read (keys
// included) is unescaped and checked to be valid UTF-8; arrays and objects
// nest at most kMaxDepth levels (a skipped value too, unless the Reader is
// told otherwise); a skipped value is checked for its form only (numbers of
// any size, escapes of the right shape without their meaning, raw bytes
// still UTF-8); every fault is an Error whose message is one of the fixed
// texts below and whose position follows one rule:
//   line   = 1 + the number of LFs before the fault byte,
//   column = the bytes of that line up to and including the fault byte,
// the fault byte being the last byte consumed, or for faults found by looking
// ahead (unexpected byte, end of input, trailing characters) the next unread
// byte, or the last byte at the end of the input (an empty input is line 1
// column 0). Not guaranteed: anything about a Reader after it reported a
// fault; drop it.
//
// A Reader reads bytes in memory or streams them from a Source. A streamed
// one reads the same documents to the same values and faults, holding one
// piece of the input (kPieceBytes) and what the values it reads need, with
// two bounds of its own: a number that is read (not skipped) may be at most
// kStreamedHoldBytes long, and so may a string found where another type was
// expected, which the fault names; a longer one fails with "number longer
// than {} bytes" or "string longer than {} bytes" at the byte past the
// bound. A Source that fails ends the reading with a fault that carries the
// Source's text, also where the input could have ended.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_value.hpp"
#include "common/result.hpp"

namespace zb::common::json {

struct Error {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = zb::Result<T, Error>;

inline constexpr std::size_t kMaxDepth = 128;

// A streamed Reader asks its Source for this much at a time, and holds at
// most this much of one number, or of one string of the wrong type.
inline constexpr std::size_t kPieceBytes = 64 * 1024;
inline constexpr std::size_t kStreamedHoldBytes = 4096;

// Where a streamed Reader takes its bytes from, front to back.
class Source {
 public:
  virtual ~Source() = default;
  // Fills the front of `out` (never empty) and says how many bytes it put
  // there; 0 only at the end of the input. The error text of a failure
  // becomes the fault's message.
  virtual zb::Result<std::size_t, std::string> read(std::span<char> out) = 0;
};

// What a bounded read (below) does with a key or string whose unescaped text
// is longer than its bound.
enum class LongText {
  // "string longer than {} bytes" at the byte that passes the bound;
  // nothing after it is read.
  fault,
  // Read to its end and checked like any other, but none of it is kept.
  dropped,
};

// A key read with a bound.
struct BoundedKey {
  std::string text;      // empty when dropped
  bool dropped = false;  // longer than the bound (LongText::dropped)
};

// The same, seen in place (next_key_view).
struct KeyView {
  std::string_view text;  // empty when dropped
  bool dropped = false;
};

// How deep a skipped value may nest.
enum class SkippedNesting {
  limited,  // it counts toward kMaxDepth like a value that is read
  any,      // to any depth: the skip does not recurse, so the stack is safe
};

// What a parse does with a key repeated in one object.
enum class DuplicateKeys {
  last_wins,  // the later value replaces the earlier one, at the earlier place
  error,      // "duplicate field `{}`" at the repeated key's closing quote
};

// A number as written: non-negative integers as unsigned, negative integers
// down to INT64_MIN as signed, everything else (fraction, exponent, -0, an
// integer beyond 64 bits) as double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// Reads one document front to back. The value readers consume one whole
// value; each starts by skipping white space (and the colon after a key
// returned by next_key). A value of the wrong JSON type is refused with
// "invalid type: {found}, expected {expected}".
class Reader {
 public:
  explicit Reader(std::string_view bytes, SkippedNesting skipped = SkippedNesting::limited)
      : bytes_(bytes), skipped_nesting_(skipped) {}
  // Streams from `source`, which must outlive the Reader. Copies of a
  // streamed Reader share its input: only one of them may read on.
  explicit Reader(Source& source, SkippedNesting skipped = SkippedNesting::limited);

  // Skips a pending colon and white space and shows the first byte of the
  // next value without consuming it; fails at the end of the input.
  Result<char> peek_value();

  Result<std::string> read_string(std::string_view expected = "a string");
  // At most `max_bytes` bytes once unescaped; a longer string is a fault
  // (LongText::fault).
  Result<std::string> read_string(std::string_view expected, std::size_t max_bytes);
  // read_string for a caller that only looks at the text: the same values
  // and faults, seen in place where the input holds the string as it reads
  // (no escape, in the piece held), else in the Reader's own copy. The view
  // is valid until the next call on the Reader.
  Result<std::string_view> read_string_view(std::string_view expected, std::size_t max_bytes = std::string::npos);
  Result<bool> read_bool();
  // Any integer up to `max`; "invalid value: integer `{}`, expected {}" for a
  // negative one or one above max, "invalid type" for a floating-point one.
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<Number> read_number(std::string_view expected = "a number");
  // True after consuming a null; false, consuming nothing, for any other value.
  Result<bool> read_null();
  Result<Value> read_value(DuplicateKeys duplicates = DuplicateKeys::last_wins);
  // Checks the form of one value and drops it, whatever it holds: numbers
  // are not converted, escapes not decoded, nesting limited only as the
  // Reader was told. A fault of form is reported as a read would report it.
  Result<void> skip_value();

  // The "invalid type" fault for the value at the cursor, naming what stands
  // there. A scalar is consumed (so the fault lies at its last byte, or is the
  // scalar's own syntax fault); an array or object is not (the fault lies at
  // the byte before it).
  Error invalid_type(std::string_view expected);

  // Objects: enter_object consumes the '{' ("invalid type" with `expected`
  // for any other value). next_key
  // gives each key in turn (handling the commas) and none when the '}' is
  // next; the colon after a key is consumed by the next value read.
  // leave_object consumes the '}'.
  Result<void> enter_object(std::string_view expected = "a map");
  Result<std::optional<std::string>> next_key();
  // next_key for a key of at most `max_bytes` bytes once unescaped; a longer
  // one as `long_text` says.
  Result<std::optional<BoundedKey>> next_key(std::size_t max_bytes, LongText long_text);
  // The same key seen as read_string_view sees a string.
  Result<std::optional<KeyView>> next_key_view(std::size_t max_bytes, LongText long_text);
  Result<void> leave_object();

  // Arrays: next_element is true when another element follows and false when
  // the ']' is next (it stays false until leave_array). leave_array consumes
  // the ']'; any element still there is "trailing characters".
  Result<void> enter_array(std::string_view expected = "a sequence");
  Result<bool> next_element();
  Result<void> leave_array();

  // Only white space may remain, else "trailing characters".
  Result<void> finish();

  // Faults at the last consumed byte and at the next unread byte.
  Error error_at_last(std::string message) const;
  Error error_at_next(std::string message) const;

 private:
  std::optional<char> peek_after_space();
  // The separator before the next member or element: none at the closing
  // bracket, else the byte that begins the item. `first` is the container's
  // flag that no item came yet.
  Result<std::optional<char>> next_item(char close, std::string_view eof_text, std::string_view separator_text,
                                        bool& first);
  Result<void> consume_colon();
  Result<void> enter(char open, std::string_view expected);
  Result<void> scan_literal(std::string_view rest);
  Result<void> scan_number_syntax();
  Result<Number> scan_number();
  // The cursor is just past the opening quote.
  Result<void> scan_string(std::string& out, std::size_t max_bytes = std::string::npos,
                           LongText long_text = LongText::fault, bool* dropped = nullptr);
  Result<void> scan_string_syntax();
  // The string whose opening quote was just consumed, as read_string_view
  // gives it.
  Result<std::string_view> scan_string_view(std::size_t max_bytes, LongText long_text, bool* dropped);
  Result<void> scan_string_bytes(std::string* out, bool decode, std::size_t max_bytes, LongText long_text,
                                 bool* dropped);
  // Whether a byte is there at the cursor, fetching the next piece of a
  // streamed input when the cursor is at the end of the one held.
  bool more() { return pos_ < bytes_.size() || refill(); }
  bool refill();
  // Where bytes_[0] lies in the whole input.
  std::size_t offset() const;
  Result<void> skip_scalar(char first_byte);
  Result<std::uint32_t> scan_hex4();
  Error position_error(std::string message, std::size_t consumed) const;

  struct Stream;

  // The whole input, or the piece of a streamed one held in its buffer.
  std::string_view bytes_;
  SkippedNesting skipped_nesting_;
  std::shared_ptr<Stream> stream_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  // Per open container: whether its first element or member is still to come.
  bool first_[kMaxDepth + 1] = {};
  std::string scratch_;
};

// One whole document as a Value: only white space may follow it.
Result<Value> parse(std::string_view bytes, DuplicateKeys duplicates = DuplicateKeys::last_wins);

// How a found value is named in "invalid type" and "invalid value" texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// The same for a value already in memory (a command's argument, say).
std::string describe(const Value& v);
// Shortest digits that read back as the same double, written out without an
// exponent and with ".0" when there is no decimal point: 1e3 gives "1000.0".
std::string positional_double(double d);

}  // namespace zb::common::json
