/*
 * Gives a command typed access to its call's arguments. The constructor parses the text once and
 * keeps it only if it is an object; string and boolean then look up a key, check its type and copy
 * the value out. Their failures go through refuse, which puts key and command around the reason.
 */
#include "app/args.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"

namespace zb::app {

namespace {
// Filled by position at run time, so the compiler does not check a changed placeholder against its
// arguments.
constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
}  // namespace

// A parse failure is not reported here: doc_ stays empty and later reads answer that their key is
// missing.
Args::Args(std::string_view command, std::string_view args_json) : command_(command) {
  // The shell hands over an object; anything else has no keys.
  if (auto parsed = common::json::parse(args_json); parsed && parsed->as_object()) doc_ = std::move(*parsed);
}

const common::json::Value* Args::find(std::string_view key) const {
  return doc_.as_object() ? doc_.find(key) : nullptr;
}

Rejection Args::refuse(std::string_view key, std::string_view reason) const {
  return Rejection{fmt::format(fmt::runtime(kInvalidArgs), key, command_, reason)};
}

std::expected<std::string, Rejection> Args::string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(refuse(key, fmt::format(fmt::runtime(kMissingKey), command_, key)));
  const auto* s = v->as_string();
  if (s == nullptr) {
    return std::unexpected(refuse(key, fmt::format(fmt::runtime(kInvalidType), common::json::describe(*v), "a string")));
  }
  return *s;
}

std::expected<bool, Rejection> Args::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(refuse(key, fmt::format(fmt::runtime(kMissingKey), command_, key)));
  if (v->kind() != common::json::Value::Kind::boolean) {
    return std::unexpected(refuse(key, fmt::format(fmt::runtime(kInvalidType), common::json::describe(*v), "a boolean")));
  }
  // The kind check above must come first, since std::get throws when the variant holds another
  // type.
  return std::get<bool>(v->storage());
}

}  // namespace zb::app
