#pragma once
// The signed-in session, behind the asynchronous session lock of AppState:
// the account-service client, the credential-store service name, the device
// name sent with every sign-in, and the signed-in account if any.
#include <optional>
#include <string>

#include "common/http.hpp"
#include "common/url.hpp"

namespace zb::app {

// The credential-store service name: the application identifier.
inline constexpr std::string_view kCredentialService = "net.zembrithal.launcher";

// The account-service client: its base URL and the shared HTTP client.
struct Api {
  common::Url base_url;  // its text always ends in "/"
  common::HttpClient http;
};

struct Account {
  std::string id;
  std::string email;
  bool operator==(const Account&) const = default;
};

struct Auth {
  Account account;
  std::string access_token;
  std::optional<std::string> refresh_token;
  // The player's "remember" choice for this sign-in; a later refresh of it
  // reaches the credential store only when it is set.
  bool remember = true;
};

struct Session {
  Api api;
  std::string credential_service;
  std::string device_name;
  std::optional<Auth> auth;
};

}  // namespace zb::app
