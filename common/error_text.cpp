/*
 * Builds failure messages in layers: the overload given only a number looks up the system's text
 * first, and the one given an HttpError flattens its causes before the shared prefix is added.
 */
#include "common/error_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zb::common {

std::string system_message(int error_number) {
  // Only scratch space: the returned string copies the text before this array goes out of scope.
  char buffer[256];
  // The GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(std::string_view message, int error_number) {
  return fmt::format("{} (os error {})", message, error_number);
}

std::string os_error_text(int error_number) { return os_error_text(system_message(error_number), error_number); }

std::string download_failed_text(std::string_view cause) { return fmt::format("download failed: {}", cause); }

std::string download_failed_text(const HttpError& error) { return download_failed_text(display_with_causes(error)); }

}  // namespace zb::common
