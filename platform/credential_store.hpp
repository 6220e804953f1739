#pragma once
// One secret text per (service, user name) in the desktop's Secret Service,
// through libsecret. There is no other store: without a Secret Service every
// call fails. Every call gives up after kCredentialDeadline, so a hung or
// prompting service never hangs the launcher; call it from a worker thread,
// never from the GTK main thread.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zb::platform {

inline constexpr std::chrono::seconds kCredentialDeadline{10};

// None when no secret is stored there.
zb::Result<std::optional<std::string>, std::string> read_credential(std::string_view service,
                                                                    std::string_view user);
// Replaces the secret stored there, if any.
zb::Result<void, std::string> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret);
// A missing secret is no error.
zb::Result<void, std::string> delete_credential(std::string_view service, std::string_view user);

}  // namespace zb::platform
