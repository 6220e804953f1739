#pragma once
// A JSON value held in memory: null, boolean, integer (kept exactly as a
// signed or an unsigned 64-bit number), double, string, array, and object as
// a list of members in insertion order.
// Guarantees: integers are never rounded through a double; an object keeps its
// members in the order they were added or read. Not guaranteed: unique keys
// (a parse with the default policy gives them, push_member does not check).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zb::common::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
  enum class Kind { null, boolean, integer, floating, string, array, object };

  // Bodies follow Member, which the storage needs complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
             !std::is_same_v<T, wchar_t>)
  Value(T n);
  Value(double d);
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);
  // Any other pointer would silently become a boolean.
  template <class T>
  Value(T*) = delete;

  static Value array(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<Member> members = {});

  Kind kind() const;
  bool is_null() const;
  bool is_bool() const;
  bool is_integer() const;
  bool is_number() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;

  // Each gives the value when it has that form; integers convert only when
  // the number fits, and as_double takes any number.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_double() const;
  const std::string* as_string() const;
  std::string* as_string();
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // The first member with that key, or null when there is none or this is no
  // object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Building. A value that is not yet an object (or array) becomes an empty
  // one first, so a default Value can be filled directly.
  // set: replaces the value of the first member with that key, else appends.
  Value& set(std::string key, Value value);
  // push_member: appends without looking for the key.
  Value& push_member(std::string key, Value value);
  // push: appends an array element.
  Value& push(Value value);

  const Storage& storage() const;
  Storage& storage();

  // Integers compare by number whatever their signedness; a double never
  // equals an integer. Objects compare member by member in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Object& object_storage();

  Storage storage_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : storage_(b) {}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
           !std::is_same_v<T, wchar_t>)
Value::Value(T n) {
  if constexpr (std::is_signed_v<T>) {
    storage_ = static_cast<std::int64_t>(n);
  } else {
    storage_ = static_cast<std::uint64_t>(n);
  }
}
inline Value::Value(double d) : storage_(d) {}
inline Value::Value(const char* s) : storage_(std::string(s)) {}
inline Value::Value(std::string_view s) : storage_(std::string(s)) {}
inline Value::Value(std::string s) : storage_(std::move(s)) {}
inline Value::Value(Array a) : storage_(std::move(a)) {}
inline Value::Value(Object o) : storage_(std::move(o)) {}

inline bool Value::is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
inline bool Value::is_bool() const { return std::holds_alternative<bool>(storage_); }
inline bool Value::is_integer() const {
  return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_);
}
inline bool Value::is_number() const { return is_integer() || std::holds_alternative<double>(storage_); }
inline bool Value::is_string() const { return std::holds_alternative<std::string>(storage_); }
inline bool Value::is_array() const { return std::holds_alternative<Array>(storage_); }
inline bool Value::is_object() const { return std::holds_alternative<Object>(storage_); }
inline const std::string* Value::as_string() const { return std::get_if<std::string>(&storage_); }
inline std::string* Value::as_string() { return std::get_if<std::string>(&storage_); }
inline const Array* Value::as_array() const { return std::get_if<Array>(&storage_); }
inline Array* Value::as_array() { return std::get_if<Array>(&storage_); }
inline const Object* Value::as_object() const { return std::get_if<Object>(&storage_); }
inline Object* Value::as_object() { return std::get_if<Object>(&storage_); }
inline const Value::Storage& Value::storage() const { return storage_; }
inline Value::Storage& Value::storage() { return storage_; }

}  // namespace zb::common::json
