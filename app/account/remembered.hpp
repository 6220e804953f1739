#pragma once
// The remembered sign-in: the credential-store entry "session" of a service,
// whose secret is {"email","refresh_token"} as compact JSON. Reading never
// fails (nothing remembered when it cannot be read), forgetting ignores every
// failure.
#include <optional>
#include <string_view>

#include "app/account/service_records.hpp"

namespace zb::app {

inline constexpr std::string_view kRememberedUser = "session";

std::optional<Remembered> load_remembered(std::string_view service);
void forget_remembered(std::string_view service);

}  // namespace zb::app
