#pragma once
// The JSON records read from the account service, and the remembered
// sign-in kept in the credential store. Every reader takes a whole JSON text
// (object or array form, unknown keys skipped, a repeated key refused) and
// gives the record or the reader's failure text with its position
// ("missing field `email` at line 1 column 30").
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/session.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"

namespace zb::app {

struct AuthResult {
  std::string access_token;
  std::optional<std::string> refresh_token;
  Account account;
  bool operator==(const AuthResult&) const = default;
};

struct Envelope {
  std::string message;
  std::string code;
  common::json::Value errors;  // null when absent
  bool operator==(const Envelope&) const = default;
};

struct LaunchToken {
  std::string token;
  bool operator==(const LaunchToken&) const = default;
};

struct Release {
  std::string channel;
  std::string version;
  std::string manifest_url;
  std::string published_at;
  bool operator==(const Release&) const = default;
};

struct SignupPreview {
  std::string provider;
  std::optional<std::string> display_name;
  std::optional<std::string> suggested_email;
  bool operator==(const SignupPreview&) const = default;
};

struct Remembered {
  std::string email;
  std::string refresh_token;
  bool operator==(const Remembered&) const = default;
};

zb::Result<Account, std::string> deserialize_account(std::string_view json);
zb::Result<AuthResult, std::string> deserialize_auth_result(std::string_view json);
zb::Result<Envelope, std::string> deserialize_envelope(std::string_view json);
zb::Result<LaunchToken, std::string> deserialize_launch_token(std::string_view json);
zb::Result<Release, std::string> deserialize_release(std::string_view json);
zb::Result<SignupPreview, std::string> deserialize_signup_preview(std::string_view json);
zb::Result<Remembered, std::string> deserialize_remembered(std::string_view json);

// {"id":"…","email":"…"}
std::string serialize_account(const Account& account);
// {"email":"…","refresh_token":"…"}
std::string serialize_remembered(const Remembered& remembered);

}  // namespace zb::app
