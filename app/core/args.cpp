/*
 * Turns a call's JSON arguments into typed values or a rejection text. The constructor parses the
 * whole object once into a map, and the typed getters then look their keys up through find. Each
 * failure goes through refuse, which puts the same wording round its reason. A fault in a single
 * value is stored instead of reported and comes out when that key is asked for.
 */
#include "app/core/args.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace zb::app {

namespace {
constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
}  // namespace

// Reading can fail half way, with some members already stored. Clearing them makes every later
// lookup report a missing key, so no command runs on part of a broken object.
Args::Args(std::string_view command, std::string_view args_json) : command_(command) {
  // The shell hands over an object; anything else has no keys.
  if (!read_members(args_json)) members_.clear();
}

bool Args::read_members(std::string_view args_json) {
  namespace json = common::json;
  json::Reader in(args_json, json::SkippedNesting::any);
  if (auto c = in.peek_value(); !c || *c != '{') return false;
  if (!in.enter_object()) return false;
  while (true) {
    auto key = in.next_key();
    if (!key) return false;
    if (!*key) break;
    // Read for its value on a copy of the reader; when that fails the value
    // still has to be well-formed, which the skip checks from the same place.
    json::Reader value_reader = in;
    auto value = value_reader.read_value();
    if (value) {
      in = std::move(value_reader);
    } else if (!in.skip_value()) {
      return false;
    }
    // In {"a":1,"a":2} the second value replaces the first. This also holds when the later one is
    // a stored fault: the readable earlier value is gone.
    members_.insert_or_assign(std::move(**key), std::move(value));
  }
  return in.leave_object() && in.finish();
}

zb::Result<const common::json::Value*, Rejection> Args::find(std::string_view key) const {
  const auto it = members_.find(key);
  if (it == members_.end()) return std::unexpected(refuse(key, fmt::format(fmt::runtime(kMissingKey), command_, key)));
  if (!it->second) return std::unexpected(refuse(key, it->second.error().text()));
  // The pointer leads into members_, so it is good only while this Args lives. The getters return
  // copies.
  return &*it->second;
}

Rejection Args::refuse(std::string_view key, std::string_view reason) const {
  return Rejection{fmt::format(fmt::runtime(kInvalidArgs), key, command_, reason)};
}

zb::Result<std::string, Rejection> Args::string(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const common::json::Value* v = *found;
  const auto* s = v->as_string();
  // Nothing is converted: a number or null under this key is refused, with the kind that was found
  // named in the reason.
  if (s == nullptr) {
    return std::unexpected(refuse(key, fmt::format(fmt::runtime(kInvalidType), common::json::describe(*v), "a string")));
  }
  return *s;
}

zb::Result<bool, Rejection> Args::boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const common::json::Value* v = *found;
  if (v->kind() != common::json::Value::Kind::boolean) {
    return std::unexpected(refuse(key, fmt::format(fmt::runtime(kInvalidType), common::json::describe(*v), "a boolean")));
  }
  return std::get<bool>(v->storage());
}

}  // namespace zb::app
