/*
 * Builds error records, with or without an HTTP status, and writes their code and message out as
 * JSON text.
 */
#include "app/shared/api_error.hpp"

#include "common/json_writer.hpp"

namespace zb::app {

namespace {
constexpr std::string_view kUnauthenticatedCode = "unauthenticated";
constexpr std::string_view kUnauthenticatedMessage = "Please log in.";
}  // namespace

ApiError new_api_error(std::string_view code, std::string message) {
  // Copies the code, so the caller's view need only last for this call; the status stays empty.
  return ApiError{std::string(code), std::move(message), std::nullopt};
}

ApiError unauthenticated_error() {
  // Sets 401, HTTP's Unauthorized, itself; no request is made here.
  return ApiError{std::string(kUnauthenticatedCode), std::string(kUnauthenticatedMessage), 401};
}

std::string serialize_api_error(const ApiError& error) {
  common::json::Writer out;
  out.begin_object();
  out.key("code").string(error.code);
  out.key("message").string(error.message);
  out.end_object();
  return std::move(out).take();
}

}  // namespace zb::app
