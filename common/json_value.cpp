/*
 * Builds, queries and edits a JSON value held in one variant, storage_. Queries test which
 * alternative is active and answer none or nullptr on a mismatch, while the editing calls first
 * replace a value of the wrong kind with an empty array or object. An integer may sit in a signed
 * or an unsigned alternative, so the accessors and equality bridge the two.
 */
#include "common/json_value.hpp"

namespace zb::common::json {

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }

Value::Kind Value::kind() const {
  // The cases follow the order of the variant's alternatives, so reordering those means
  // renumbering these.
  switch (storage_.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
    case 3:
      return Kind::integer;
    case 4:
      return Kind::floating;
    case 5:
      return Kind::string;
    case 6:
      return Kind::array;
    default:
      return Kind::object;
  }
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) {
    // Above INT64_MAX the cast would change the value, so the answer is none.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may round: 9007199254740993 gives 9007199254740992.
std::optional<double> Value::as_double() const {
  if (const auto* d = std::get_if<double>(&storage_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const auto* members = as_object();
  if (!members) return nullptr;
  for (const auto& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Object& Value::object_storage() {
  // Whatever a non-object held is dropped here.
  if (!is_object()) storage_ = Object{};
  return std::get<Object>(storage_);
}

Value& Value::set(std::string key, Value value) {
  auto& members = object_storage();
  for (auto& m : members) {
    if (m.key == key) {
      // Replacing in place keeps the member's position.
      m.value = std::move(value);
      return *this;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// Does not look for the key, so a repeat is stored twice and find returns the earlier one.
Value& Value::push_member(std::string key, Value value) {
  object_storage().push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value value) {
  if (!is_array()) storage_ = Array{};
  std::get<Array>(storage_).push_back(std::move(value));
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    const auto ai = a.as_i64();
    const auto bi = b.as_i64();
    // Signed 5 equals unsigned 5 here; -1 against UINT64_MAX falls through and is unequal.
    if (ai && bi) return *ai == *bi;
    const auto au = a.as_u64();
    const auto bu = b.as_u64();
    return au && bu && *au == *bu;
  }
  return a.storage_ == b.storage_;
}

}  // namespace zb::common::json
