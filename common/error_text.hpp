#pragma once
// The texts a player reads after a failed system call or transfer, written
// once for every layer: "No such file or directory (os error 2)" and
// "download failed: error sending request for url (...): ...". The system's
// messages are those of the C library in the current locale; nothing here
// reads or keeps errno.
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace zb::common {

// The system's message for an errno value: "No such file or directory".
std::string system_message(int error_number);

// "{message} (os error {error_number})", for a message captured earlier.
std::string os_error_text(std::string_view message, int error_number);
// The same with the system's message: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// "download failed: {cause}".
std::string download_failed_text(std::string_view cause);
// download_failed_text of the client's text and each of its causes
// (display_with_causes).
std::string download_failed_text(const HttpError& error);

}  // namespace zb::common
