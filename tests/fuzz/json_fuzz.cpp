// Arbitrary bytes through the Value parse, the check of form alone (a skip)
// and a record reader: nothing crashes, whatever parses writes and reads back
// to an equal value, and neither the Value parse nor a record read accepts
// what the check of form refuses. Each read streamed in small pieces gives
// the same value or the same fault, but where a streamed reader's own bounds
// stop it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace json = zb::common::json;

namespace {

// Reached from Outer both as a map value (entries) and as an array element (list), so the same
// field readers run at two kinds of nesting. The defaulted equality lets check_streamed compare
// whole records.
struct Inner {
  std::uint64_t size = 0;
  std::vector<std::string> names;
  bool operator==(const Inner&) const = default;
};
struct Outer {
  std::uint32_t format = 0;
  std::optional<std::string> label;
  std::string base;
  bool flag = false;
  json::Value extra;
  std::map<std::string, Inner> entries;
  std::map<std::string, std::uint32_t> sizes;
  std::vector<Inner> list;
  bool operator==(const Outer&) const = default;
};

// Only ASCII A to Z is refused, so "Ab" fails with "not lower-case: Ab" while digits and non-ASCII
// bytes pass unchanged.
zb::Result<std::string, std::string> lower_key(std::string key) {
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected("not lower-case: " + key);
  }
  return key;
}

const auto kInner = json::record<Inner>("Inner",                                    //
                                        json::field("size", &Inner::size, json::u64),  //
                                        json::field("names", &Inner::names, json::string_array));
// The keys of sizes go through lower_key, which can fail, while entries uses json::string_key. A
// refusal raised by a key conversion is therefore also compared between the in-memory and the
// streamed read.
const auto kOuter = json::record<Outer>(
    "Outer",                                                          //
    json::field("format", &Outer::format, json::u32),                 //
    json::field("label", &Outer::label, json::optional_string),       //
    json::field("base", &Outer::base, json::string).or_default("b"),  //
    json::field("flag", &Outer::flag, json::boolean).or_default(),    //
    json::field("extra", &Outer::extra, json::any).or_default(),
    json::field("entries", &Outer::entries, json::map(json::string_key, kInner)).or_default(),
    json::field("sizes", &Outer::sizes, json::map(lower_key, json::u32)).or_default(),
    json::field("list", &Outer::list, json::sequence(kInner)).or_default());

// Builds the value that the text of write_sorted must read back to: the members of each object go
// in key order at every depth, while arrays keep their order.
json::Value sorted(const json::Value& v) {
  if (const auto* a = v.as_array()) {
    json::Array out;
    for (const auto& item : *a) out.push_back(sorted(item));
    return out;
  }
  if (const auto* o = v.as_object()) {
    json::Object out;
    for (const auto& m : *o) out.push_back({m.key, sorted(m.value)});
    // Stable, so members with equal keys would keep their relative order: b:1, a:2, a:3 becomes
    // a:2, a:3, b:1.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }
  return v;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Holds a view, so the text must outlive the source. With 10 bytes, a piece of 4 and a larger
// buffer, the reads give 4, 4, 2 and then 0.
class PieceSource final : public json::Source {
 public:
  PieceSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  zb::Result<std::size_t, std::string> read(std::span<char> out) override {
    const std::size_t n = std::min({piece_, out.size(), text_.size() - served_});
    text_.copy(out.data(), n, served_);
    served_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t served_ = 0;
};

// Gives skip_value a result, so that check_streamed can run it like the other readers. Success is
// always true, so what is really compared is acceptance and the error.
struct SkipReader {
  json::Result<bool> operator()(json::Reader& in) const {
    if (auto r = in.skip_value(); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
};

// Recognises the bounds by how their messages begin. If the reader's wording changes,
// check_streamed will abort on long tokens instead of letting them pass.
bool stopped_by_bound(const json::Error& e) {
  return e.message.starts_with("number longer than") || e.message.starts_with("string longer than");
}

template <class Read>
void check_streamed(std::string_view bytes, std::size_t piece, const Read& read) {
  const auto in_memory = json::read_document(bytes, read);
  PieceSource source(bytes, piece);
  const auto streamed = json::read_document(source, read);
  // Only the streamed read is excused; an in-memory read that stops with such a message still has
  // to match the streamed result.
  if (!streamed && stopped_by_bound(streamed.error())) return;
  check(streamed.has_value() == in_memory.has_value());
  if (streamed) {
    check(*streamed == *in_memory);
  } else {
    check(streamed.error() == in_memory.error());
  }
}

void check_position(const json::Error& e, std::string_view bytes) {
  check(e.line >= 1 && e.line <= 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  check(e.column <= bytes.size());
  check(!e.message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  json::Reader form(bytes);
  auto well_formed = form.skip_value();
  if (well_formed) well_formed = form.finish();
  if (!well_formed) check_position(well_formed.error(), bytes);

  auto value = json::parse(bytes);
  // The rule runs one way: the Value parse may refuse text whose form is good, but may not accept
  // text whose form is bad.
  if (value) check(well_formed.has_value());
  if (value) {
    for (const auto& text : {json::write_compact(*value), json::write_pretty(*value)}) {
      auto back = json::parse(text);
      check(back.has_value() && *back == *value);
    }
    auto back = json::parse(json::write_sorted(*value));
    check(back.has_value() && *back == sorted(*value));
  } else {
    check_position(value.error(), bytes);
  }

  auto strict = json::parse(bytes, json::DuplicateKeys::error);
  if (strict) check(value.has_value() && *strict == *value);

  auto outer = json::read_document(bytes, kOuter);
  if (outer) {
    check(well_formed.has_value());
  } else {
    check_position(outer.error(), bytes);
  }

  // The last byte picks a piece of 1 to 7 bytes, so the fuzzer can vary it: a final byte of 10
  // gives 1 + 3 = 4. Empty input has no last byte to read and takes 1.
  const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 7;
  check_streamed(bytes, piece, SkipReader{});
  check_streamed(bytes, piece, json::any);
  check_streamed(bytes, piece, kOuter);
  return 0;
}
