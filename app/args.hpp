#pragma once
// The command bridge's argument reader: each argument is read by exact key
// from the call's argument object, every one required, strings as JSON
// strings and flags as JSON booleans. A missing or mistyped one is the
// bridge's plain-text rejection, before any command body runs.
#include <expected>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "common/json_value.hpp"

namespace zb::app {

class Args {
 public:
  Args(std::string_view command, std::string_view args_json);

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::expected<std::string, Rejection> string(std::string_view key) const;
  std::expected<bool, Rejection> boolean(std::string_view key) const;

 private:
  Rejection refuse(std::string_view key, std::string_view reason) const;
  const common::json::Value* find(std::string_view key) const;

  std::string command_;
  common::json::Value doc_;
};

}  // namespace zb::app
