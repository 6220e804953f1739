#pragma once
// The command bridge's argument reader: each argument is read by exact key
// from the call's argument object, every one required, strings as JSON
// strings and flags as JSON booleans. A missing or mistyped one is the
// bridge's plain-text rejection, before any command body runs. Members no
// command reads only need to be well-formed JSON: whatever their value, they
// never make the object unreadable.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/shared/bridge.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"

namespace zb::app {

class Args {
 public:
  Args(std::string_view command, std::string_view args_json);

  // "invalid args `{key}` for command `{command}`: {reason}"
  zb::Result<std::string, Rejection> string(std::string_view key) const;
  zb::Result<bool, Rejection> boolean(std::string_view key) const;

 private:
  Rejection refuse(std::string_view key, std::string_view reason) const;
  // The reason when the member is missing or its value cannot be read.
  zb::Result<const common::json::Value*, Rejection> find(std::string_view key) const;
  bool read_members(std::string_view args_json);

  std::string command_;
  // The object's members by key, a repeated key's last value counting. A
  // value that cannot be read as data (a number out of range, a lone
  // surrogate escape, nesting too deep) keeps its fault for the command that
  // asks for it.
  std::map<std::string, common::json::Result<common::json::Value>, std::less<>> members_;
};

}  // namespace zb::app
