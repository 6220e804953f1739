#pragma once
// Typed reading of JSON records on top of the pull reader, a few declarative
// lines per record.
// Guarantees, for every record read with `record`:
//  - object form: keys matched exactly after unescaping; unknown keys skipped
//    with their (checked) value, and one longer than every field name never
//    held whole; a field given twice fails with
//    "duplicate field `{}`" at the repeated key, before its value is read;
//    after the '}' the first absent field in declared order that has neither
//    a default nor an absent value fails with "missing field `{}`" there;
//  - array form: the field values in declared order; when the array ends
//    before field i, a field with a default takes it and any other field fails
//    with "invalid length {i}, expected struct {Name} with {N} elements" at
//    the ']' ("1 element" for one field); an element beyond the last field is
//    "trailing characters";
//  - any other value: "invalid type: {found}, expected struct {Name}".
// Reading stops at the first fault; nothing of a partly read record is kept.
//
// A value reader is anything callable as `Result<T>(Reader&) const`; the
// kinds below, `record`, `sequence`, `map`, `optional` and `checked_string`
// build them, and a lambda is one too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"

namespace zb::common::json {

template <class R>
using read_type_t = typename std::invoke_result_t<const R&, Reader&>::value_type;

// ---- value kinds ----

// A JSON string ("a string"), with string_within at most `max_bytes` bytes
// once unescaped: a longer one is a fault at the byte that passes the bound.
struct StringReader {
  std::size_t max_bytes = std::string::npos;
  Result<std::string> operator()(Reader& in) const { return in.read_string("a string", max_bytes); }
};
inline constexpr StringReader string{};
constexpr StringReader string_within(std::size_t max_bytes) { return {max_bytes}; }

// true or false ("a boolean").
struct BoolReader {
  Result<bool> operator()(Reader& in) const { return in.read_bool(); }
};
inline constexpr BoolReader boolean{};

// An integer in 0..max of T; expected text "u32" or "u64".
template <class T>
struct UnsignedReader {
  std::string_view expected;
  Result<T> operator()(Reader& in) const {
    auto n = in.read_unsigned(std::numeric_limits<T>::max(), expected);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
};
inline constexpr UnsignedReader<std::uint32_t> u32{"u32"};
inline constexpr UnsignedReader<std::uint64_t> u64{"u64"};

// Any well-formed value, kept whole; a key repeated inside it: the last wins.
struct AnyReader {
  Result<Value> operator()(Reader& in) const { return in.read_value(); }
};
inline constexpr AnyReader any{};

// null as none, anything else read by `inner`. In the object form an absent
// key is none too (the `absent` hook); the array form still needs an element.
template <class Inner>
struct OptionalReader {
  Inner inner;
  Result<std::optional<read_type_t<Inner>>> operator()(Reader& in) const {
    auto null = in.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<read_type_t<Inner>>{};
    auto v = inner(in);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<read_type_t<Inner>>(std::move(*v));
  }
  std::optional<read_type_t<Inner>> absent() const { return std::nullopt; }
};
template <class Inner>
constexpr OptionalReader<Inner> optional(Inner inner) {
  return {std::move(inner)};
}
inline constexpr OptionalReader<StringReader> optional_string{};

// A string, or `fallback` for null and (in the object form) for an absent key.
struct StringOrReader {
  std::string fallback;
  Result<std::string> operator()(Reader& in) const {
    auto null = in.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return fallback;
    return in.read_string();
  }
  std::string absent() const { return fallback; }
};
inline StringOrReader string_or(std::string fallback) { return {std::move(fallback)}; }

// What a parser of texts (a string's or a key's) is handed: a view when it
// takes one, which then costs no copy of the text, else its own string.
template <class Parse>
inline constexpr bool kParsesView = std::is_invocable_v<const Parse&, std::string_view>;
template <class Parse>
using parse_arg_t = std::conditional_t<kParsesView<Parse>, std::string_view, std::string>;
template <class Parse>
using parsed_t = typename std::invoke_result_t<const Parse&, parse_arg_t<Parse>>::value_type;

// A string handed to `parse`, which returns zb::Result<T, std::string> and
// takes a std::string_view or a std::string; its error text becomes the
// fault, at the string's closing quote. A value that is no string fails with
// "invalid type" naming `expected`; one longer than `max_bytes` once
// unescaped is a fault before it is parsed.
template <class Parse>
struct CheckedStringReader {
  Parse parse;
  std::string_view expected;
  std::size_t max_bytes = std::string::npos;
  using Parsed = parsed_t<Parse>;
  Result<Parsed> operator()(Reader& in) const {
    auto s = in.read_string_view(expected, max_bytes);
    if (!s) return std::unexpected(std::move(s.error()));
    auto v = parse(parse_arg_t<Parse>(*s));
    if (!v) return std::unexpected(in.error_at_last(std::string(std::move(v.error()))));
    return std::move(*v);
  }
};
template <class Parse>
constexpr CheckedStringReader<Parse> checked_string(Parse parse, std::string_view expected = "a string",
                                                    std::size_t max_bytes = std::string::npos) {
  return {std::move(parse), expected, max_bytes};
}

// A JSON array ("a sequence") of elements read by `element`.
template <class Element>
struct SequenceReader {
  Element element;
  Result<std::vector<read_type_t<Element>>> operator()(Reader& in) const {
    if (auto r = in.enter_array(); !r) return std::unexpected(std::move(r.error()));
    std::vector<read_type_t<Element>> out;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = element(in);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    if (auto r = in.leave_array(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
};
template <class Element>
constexpr SequenceReader<Element> sequence(Element element) {
  return {std::move(element)};
}
inline constexpr SequenceReader<StringReader> string_array{};

// The key parser that keeps the key as it is.
struct StringKey {
  zb::Result<std::string, std::string> operator()(std::string_view key) const { return std::string(key); }
};
inline constexpr StringKey string_key{};

// A JSON object ("a map") read into an ordered std::map. `parse_key` returns
// zb::Result<K, std::string> and takes what a checked string's parser takes;
// its error text becomes the fault, at the key's closing quote. A key
// repeated in the object replaces the earlier entry. With keys_within, a key
// longer than `max_key_bytes` once unescaped is, by `long_keys`, a fault or
// an entry whose value is read and dropped.
template <class KeyParse, class Element>
struct MapReader {
  KeyParse parse_key;
  Element element;
  std::size_t max_key_bytes = std::string::npos;
  LongText long_keys = LongText::fault;
  using Key = parsed_t<KeyParse>;
  Result<std::map<Key, read_type_t<Element>>> operator()(Reader& in) const {
    if (auto r = in.enter_object(); !r) return std::unexpected(std::move(r.error()));
    std::map<Key, read_type_t<Element>> out;
    while (true) {
      auto key = in.next_key_view(max_key_bytes, long_keys);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if ((*key)->dropped) {
        if (auto v = element(in); !v) return std::unexpected(std::move(v.error()));
        continue;
      }
      auto k = parse_key(parse_arg_t<KeyParse>((*key)->text));
      if (!k) return std::unexpected(in.error_at_last(std::string(std::move(k.error()))));
      auto v = element(in);
      if (!v) return std::unexpected(std::move(v.error()));
      // Written in key order, a record's maps insert at the end at once.
      out.insert_or_assign(out.end(), std::move(*k), std::move(*v));
    }
    if (auto r = in.leave_object(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  MapReader keys_within(std::size_t max_bytes, LongText long_text) const {
    MapReader m = *this;
    m.max_key_bytes = max_bytes;
    m.long_keys = long_text;
    return m;
  }
};
template <class KeyParse, class Element>
constexpr MapReader<KeyParse, Element> map(KeyParse parse_key, Element element) {
  return {std::move(parse_key), std::move(element), std::string::npos, LongText::fault};
}

// ---- records ----

// One field: its key, the member it fills and the reader of its value.
template <class Record, class FieldType, class Read>
struct Field {
  std::string_view name;
  FieldType Record::*member;
  Read read;
  std::optional<FieldType> fallback;

  // The value taken when the key is absent, and when the array form ends
  // before this field.
  Field or_default(FieldType value = FieldType{}) const {
    Field f = *this;
    f.fallback = std::move(value);
    return f;
  }
};

// `name` must outlive the field (a literal).
template <class Record, class FieldType, class Read>
Field<Record, FieldType, Read> field(std::string_view name, FieldType Record::*member, Read read) {
  return {name, member, std::move(read), std::nullopt};
}

template <class T, class... Fields>
class RecordReader {
 public:
  RecordReader(std::string_view name, Fields... fields)
      : name_(name), longest_name_(std::max({std::size_t{0}, fields.name.size()...})), fields_(std::move(fields)...) {}

  Result<T> operator()(Reader& in) const {
    auto c = in.peek_value();
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == '{') return read_object(in);
    if (*c == '[') return read_array(in);
    return std::unexpected(in.invalid_type(expected()));
  }

  // "struct Name"
  std::string expected() const { return fmt::format("struct {}", name_); }

 private:
  static constexpr std::size_t kCount = sizeof...(Fields);
  using Indices = std::index_sequence_for<Fields...>;

  template <std::size_t I>
  Result<void> read_field(Reader& in, T& out) const {
    const auto& f = std::get<I>(fields_);
    auto v = f.read(in);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*(f.member) = std::move(*v);
    return {};
  }

  // Reads field `index`; false when no field has that index.
  template <std::size_t... I>
  Result<void> read_field_at(std::size_t index, Reader& in, T& out, std::index_sequence<I...>) const {
    Result<void> r;
    (void)((index == I ? (r = read_field<I>(in, out), true) : false) || ...);
    return r;
  }

  template <std::size_t... I>
  std::size_t index_of(std::string_view key, std::index_sequence<I...>) const {
    std::size_t index = kCount;
    (void)((std::get<I>(fields_).name == key ? (index = I, true) : false) || ...);
    return index;
  }

  // An absent key: the default, else the reader's absent value, else a fault.
  template <std::size_t I>
  bool fill_absent(T& out) const {
    const auto& f = std::get<I>(fields_);
    if (f.fallback) {
      out.*(f.member) = *f.fallback;
      return true;
    }
    if constexpr (requires { f.read.absent(); }) {
      out.*(f.member) = f.read.absent();
      return true;
    }
    return false;
  }

  template <std::size_t... I>
  std::size_t fill_absent_fields(const bool* seen, T& out, std::index_sequence<I...>) const {
    std::size_t missing = kCount;
    (void)((seen[I] || fill_absent<I>(out) ? false : (missing = I, true)) || ...);
    return missing;
  }

  Result<T> read_object(Reader& in) const {
    if (auto r = in.enter_object(); !r) return std::unexpected(std::move(r.error()));
    T out{};
    bool seen[kCount + 1] = {};
    while (true) {
      // A key longer than every field name names none: it is not kept.
      auto key = in.next_key_view(longest_name_, LongText::dropped);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::size_t index = (*key)->dropped ? kCount : index_of((*key)->text, Indices{});
      if (index == kCount) {
        if (auto r = in.skip_value(); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      if (seen[index]) return std::unexpected(in.error_at_last(fmt::format("duplicate field `{}`", (*key)->text)));
      seen[index] = true;
      if (auto r = read_field_at(index, in, out, Indices{}); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = in.leave_object(); !r) return std::unexpected(std::move(r.error()));
    const std::size_t missing = fill_absent_fields(seen, out, Indices{});
    if (missing != kCount) {
      return std::unexpected(in.error_at_last(fmt::format("missing field `{}`", name_at(missing, Indices{}))));
    }
    return out;
  }

  template <std::size_t... I>
  std::string_view name_at(std::size_t index, std::index_sequence<I...>) const {
    std::string_view name;
    (void)((index == I ? (name = std::get<I>(fields_).name, true) : false) || ...);
    return name;
  }

  // One field of the array form; `ended` once the ']' has been seen.
  template <std::size_t I>
  Result<void> read_element(Reader& in, T& out, bool& ended) const {
    if (!ended) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    if (!ended) return read_field<I>(in, out);
    const auto& f = std::get<I>(fields_);
    if (f.fallback) {
      out.*(f.member) = *f.fallback;
      return {};
    }
    if (auto r = in.leave_array(); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(in.error_at_last(
        fmt::format("invalid length {}, expected struct {} with {} element{}", I, name_, kCount, kCount == 1 ? "" : "s")));
  }

  template <std::size_t... I>
  Result<void> read_elements(Reader& in, T& out, std::index_sequence<I...>) const {
    bool ended = false;
    Result<void> r;
    (void)((r = read_element<I>(in, out, ended), r.has_value()) && ...);
    return r;
  }

  Result<T> read_array(Reader& in) const {
    if (auto r = in.enter_array(); !r) return std::unexpected(std::move(r.error()));
    T out{};
    if (auto r = read_elements(in, out, Indices{}); !r) return std::unexpected(std::move(r.error()));
    if (auto r = in.leave_array(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }

  std::string_view name_;
  std::size_t longest_name_;
  std::tuple<Fields...> fields_;
};

// A record type T (default-constructible) named `name` ("struct {name}" in
// faults), its fields in declared order. `name` must outlive the reader.
template <class T, class... Fields>
RecordReader<T, Fields...> record(std::string_view name, Fields... fields) {
  return RecordReader<T, Fields...>(name, std::move(fields)...);
}

// Reads one whole document with `read`: only white space may follow the
// value, else "trailing characters". `skipped` says how deep the values of
// unknown keys may nest.
template <class Read>
auto read_document(Reader& in, const Read& read) -> Result<read_type_t<Read>> {
  auto v = read(in);
  if (!v) return v;
  if (auto r = in.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

template <class Read>
auto read_document(std::string_view bytes, const Read& read, SkippedNesting skipped = SkippedNesting::limited)
    -> Result<read_type_t<Read>> {
  Reader in(bytes, skipped);
  return read_document(in, read);
}

// The same, streamed from `source`.
template <class Read>
auto read_document(Source& source, const Read& read, SkippedNesting skipped = SkippedNesting::limited)
    -> Result<read_type_t<Read>> {
  Reader in(source, skipped);
  return read_document(in, read);
}

}  // namespace zb::common::json
