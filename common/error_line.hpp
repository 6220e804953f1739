#pragma once
// One line of text to standard error for a program that may have none: the
// write never throws, never raises SIGPIPE and never fails the caller. When
// standard error is closed, full or a pipe nobody reads, the line is lost
// and nothing else changes.
#include <string_view>

namespace zb::common {

// Writes `text` and a line feed.
void write_error_line(std::string_view text) noexcept;

}  // namespace zb::common
