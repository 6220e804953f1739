#pragma once
// The outcome of a fallible operation: std::expected that must be used.
// g++ 12's std::expected is not [[nodiscard]], so a dropped error would pass
// silently; with this type (and -Werror=unused-result) it does not build.
// A discard that is meant says so with static_cast<void>.
//
// It converts both ways with the std::expected of the same types, so one that
// a library or a template hands over can be returned as it is. Nothing else
// is added: it behaves as std::expected in every other way.
#include <expected>
#include <type_traits>
#include <utility>

namespace zb::common {

template <class T, class E>
class Result;

namespace result_detail {
template <class U>
constexpr bool kIsOutcome = false;
template <class U, class G>
constexpr bool kIsOutcome<std::expected<U, G>> = true;
template <class U, class G>
constexpr bool kIsOutcome<Result<U, G>> = true;
template <class G>
constexpr bool kIsOutcome<std::unexpected<G>> = true;
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using std::expected<T, E>::expected;

  constexpr Result()
    requires std::is_default_constructible_v<Base>
  = default;
  // Not inherited: a constructor from the base class is never taken over.
  constexpr Result(const Base& other) noexcept(std::is_nothrow_copy_constructible_v<Base>)
    requires std::is_copy_constructible_v<Base>
      : Base(other) {}
  constexpr Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
    requires std::is_move_constructible_v<Base>
      : Base(std::move(other)) {}

  // std::expected's comparisons take the base class, which a derived operand
  // makes ambiguous with their reversed forms; these take Result itself.
  template <class U, class G>
  friend constexpr bool operator==(const Result& x, const Result<U, G>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
  template <class U, class G>
  friend constexpr bool operator==(const Result& x, const std::expected<U, G>& y) {
    return static_cast<const Base&>(x) == y;
  }
  template <class G>
  friend constexpr bool operator==(const Result& x, const std::unexpected<G>& y) {
    return static_cast<const Base&>(x) == y;
  }
  template <class U>
    requires(!result_detail::kIsOutcome<U>)
  friend constexpr bool operator==(const Result& x, const U& value) {
    return static_cast<const Base&>(x) == value;
  }
};

}  // namespace zb::common

namespace zb {
using common::Result;
}  // namespace zb
