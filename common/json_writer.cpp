/*
 * Builds JSON text in one string, from single calls or from a whole Value. Values and keys first
 * pass through before_value, which reads levels_ and after_key_ to decide whether a comma and a
 * line break are due. A begin call pushes a level and its end call pops it, so an end call needs
 * an open level. value walks a Value recursively through the same calls.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zb::common::json {

// Copies stretches that need no escape in one append; run marks where the current stretch starts.
// For a"b the quote at index 1 flushes a, adds the escaped quote and sets run to 2; the append
// after the loop adds b.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control byte.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// The indent follows the number of open levels, so close pops its level first to line the bracket
// up with the line that opened it.
void Writer::new_line() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  // key has already written the comma and line break for this member, so its value follows on the
  // same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  auto& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (layout_ == Layout::pretty) new_line();
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  levels_.push_back(Level{});
}

void Writer::close(char c) {
  // Read before the pop destroys the level; an empty container gets no line break and stays "[]"
  // or "{}".
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && layout_ == Layout::pretty) new_line();
  out_ += c;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  open('[');
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view key) {
  before_value();
  append_string(out_, key);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::signed_number(std::int64_t n) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t n) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::number(double d) {
  // Must come before before_value, as null makes that call itself; two calls would write two
  // commas.
  if (!std::isfinite(d)) return null();
  before_value();
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out_ += text;
  // "1" would read back as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

Writer& Writer::value(const Value& v) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::int64_t n) const { w.number(n); }
    void operator()(std::uint64_t n) const { w.number(n); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const auto& item : a) w.value(item);
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      if (w.order_ == KeyOrder::ascending) {
        // Sorting pointers leaves the Value untouched and copies no members; members with equal
        // keys keep their order.
        std::vector<const Member*> sorted;
        sorted.reserve(o.size());
        for (const auto& m : o) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const auto* m : sorted) w.member(m->key, m->value);
      } else {
        for (const auto& m : o) w.member(m.key, m.value);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.storage());
  return *this;
}

// value returns an lvalue reference, while take needs an rvalue; take returns by value, so the
// text outlives the temporary Writer.
std::string write_compact(const Value& v) { return std::move(Writer().value(v)).take(); }

std::string write_pretty(const Value& v) { return std::move(Writer(Layout::pretty).value(v)).take(); }

std::string write_sorted(const Value& v) {
  return std::move(Writer(Layout::compact, KeyOrder::ascending).value(v)).take();
}

}  // namespace zb::common::json
