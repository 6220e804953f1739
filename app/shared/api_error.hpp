#pragma once
// The one error record of the back end: every command that fails answers
// with one ApiError, which reaches the page as {"code","message"}; `status`
// (the HTTP status of an account-service answer) never leaves the back end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::app {

struct ApiError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;

  bool operator==(const ApiError&) const = default;
};

ApiError new_api_error(std::string_view code, std::string message);

// {"unauthenticated", "Please log in.", 401}
ApiError unauthenticated_error();

// {"code":"...","message":"..."}: compact, in that order, status left out.
std::string serialize_api_error(const ApiError& error);

}  // namespace zb::app
