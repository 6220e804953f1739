#pragma once
// JSON text out of values or out of a stream of calls.
// Guarantees: compact output has no white space at all; pretty output is
// two-space indented, "key": value, "[]" and "{}" for empty containers, LF
// only and no LF at the end; strings escape `"` and `\`, \b \t \n \f \r, the
// other bytes below 0x20 as \u00xx, and pass every other byte through
// unchanged (so the output is valid UTF-8 when the strings are); integers are
// plain decimals; doubles use the shortest digits that read back as the same
// double, always with a "." or an exponent so they read back as doubles.
// Not guaranteed: a non-finite double (it has no JSON form and is written as
// null), or well-formed output when the calls of a Writer do not nest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_value.hpp"

namespace zb::common::json {

enum class Layout { compact, pretty };
// For objects written from a Value: as given, or keys in ascending byte order
// (a stable sort, at every level).
enum class KeyOrder { as_given, ascending };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact, KeyOrder order = KeyOrder::as_given)
      : layout_(layout), order_(order) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Inside an object: the key of the next value.
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& number(double d);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Writer& number(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_number(n);
    } else {
      return unsigned_number(n);
    }
  }
  Writer& value(const Value& v);
  // An already written compact JSON value, taken as it stands (not checked).
  Writer& raw(std::string_view json);
  // key(k) then value(v).
  Writer& member(std::string_view k, const Value& v) { return key(k).value(v); }

  // Room for `bytes` of text, so that a long text is not moved as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  Writer& signed_number(std::int64_t n);
  Writer& unsigned_number(std::uint64_t n);
  void before_value();
  void new_line();
  void open(char c);
  void close(char c);

  struct Level {
    bool empty = true;
  };
  Layout layout_;
  KeyOrder order_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);
// Compact, with the keys of every object in ascending byte order.
std::string write_sorted(const Value& v);

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

}  // namespace zb::common::json
