/*
 * Builds the account service's requests and turns their answers into session state. Each request
 * function fills a JSON body or a bearer token and names a decoder, leaving sending and failures
 * to the client in api.cpp. password_sign_in, refresh_session and finish_signup only return an
 * AuthResult; the session changes when the caller passes it to adopt_session, which may write the
 * remembered copy and then sets session.auth. Two helpers judge failures: one tells whether a
 * stored token is spent, the other rewords sign-up refusals.
 */
#include "app/account/auth.hpp"

#include <fmt/format.h>

#include "app/account/remembered.hpp"
#include "app/shared/links.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/credential_store.hpp"

namespace zb::app {

namespace json = common::json;
using common::HttpMethod;

namespace {

constexpr std::string_view kSignupInProgress = "Your account is already being created. Wait a moment, then try again.";
constexpr std::string_view kIdentityTaken =
    "This {} account is already connected to another account. Sign in with that account.";
constexpr std::string_view kEmailInUse =
    "This email already has a Zembrithal account. Sign in with it, then connect {} in your profile on {}.";
constexpr std::string_view kSignupExpiredMessage = "Finishing your account took too long. Continue with {} again.";

// UTF-16 code units of a UTF-8 text: four-byte sequences need two.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead byte.
    // The letter a, a two-byte é and a four-byte emoji are 7 bytes and give 1 + 1 + 2 = 4 units.
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::optional<OauthProvider> parse_provider(std::string_view slug) {
  if (slug == "discord") return OauthProvider::discord;
  if (slug == "steam") return OauthProvider::steam;
  return std::nullopt;
}

std::string_view provider_slug(OauthProvider provider) {
  // The slug becomes part of the redirect path. Everything but discord reads as steam, so a third
  // provider needs a branch here, in provider_display_name and in parse_provider.
  return provider == OauthProvider::discord ? "discord" : "steam";
}

std::string_view provider_display_name(OauthProvider provider) {
  return provider == OauthProvider::discord ? "Discord" : "Steam";
}

zb::Result<Release, ApiError> latest_release(const Api& api, std::string_view channel) {
  const std::string path = fmt::format("releases/{}/latest", channel);
  return api_request<Release>(api, HttpMethod::get, path, std::nullopt, std::nullopt, deserialize_release);
}

zb::Result<LaunchToken, ApiError> create_launch_token(const Api& api, std::string_view access_token) {
  return api_request<LaunchToken>(api, HttpMethod::post, "launch-tokens", std::string(access_token), std::nullopt,
                                  deserialize_launch_token);
}

zb::Result<AuthResult, ApiError> refresh_session(const Api& api, std::string_view refresh_token,
                                                 std::string_view device_name) {
  const json::Value body = json::Value::object({{"device_name", device_name}, {"refresh_token", refresh_token}});
  return api_request<AuthResult>(api, HttpMethod::post, "auth/refresh", std::nullopt, body, deserialize_auth_result);
}

bool refresh_refused_for_good(const ApiError& error) {
  // "Come back later" says nothing against the token: one burst of rate
  // limiting must not sign every player out for good.
  constexpr std::uint16_t kRequestTimeout = 408;
  constexpr std::uint16_t kTooManyRequests = 429;
  // An error without a status comes from a failed connection or an unreadable answer and says
  // nothing about the token. A 401 passes this line and gives true, a 429 stops here, and a 503
  // gives false on the next line.
  if (!error.status || *error.status == kRequestTimeout || *error.status == kTooManyRequests) return false;
  return *error.status < 500;
}

Account adopt_session(Session& session, const AuthResult& answer, bool remember) {
  // Without a refresh token there is nothing the next start could use, so the store is not
  // touched. Nor is an entry removed when remember is false: callers do that with
  // forget_remembered.
  if (remember && answer.refresh_token) {
    const std::string secret = serialize_remembered(Remembered{answer.account.email, *answer.refresh_token});
    // Too long for the store: refused before anything is written, so an
    // earlier entry stays.
    if (utf16_units(secret) <= kMaxSecretUnits) {
      // A failed write never stops the sign-in; the next start simply finds
      // the earlier entry, or none.
      (void)platform::write_credential(session.credential_service, kRememberedUser, secret);
    }
  }
  session.auth = Auth{answer.account, answer.access_token, answer.refresh_token, remember};
  return answer.account;
}

zb::Result<AuthResult, ApiError> password_sign_in(const Session& session, std::string_view email,
                                                  std::string_view password, bool remember) {
  const json::Value body = json::Value::object({{"device_name", session.device_name},
                                                {"email", common::trim_white_space(email)},
                                                {"password", password},
                                                {"remember", remember}});
  return api_request<AuthResult>(session.api, HttpMethod::post, "auth/login", std::nullopt, body,
                                 deserialize_auth_result);
}

void sign_out(const Api& api, std::string_view access_token) {
  // The session is over on our side whatever the service says.
  (void)api_request_value(api, HttpMethod::post, "auth/logout", std::string(access_token), std::nullopt);
}

zb::Result<AuthResult, ApiError> finish_signup(const Session& session, const PendingSignup& pending,
                                               std::string_view email, std::string_view password,
                                               bool remember) {
  // The verifier goes with the sign-up code: the redirect carried only its hash, so the service
  // can match the two only when both stem from the same attempt.
  const json::Value body = json::Value::object({{"code_verifier", pending.code_verifier},
                                                {"device_name", session.device_name},
                                                {"email", common::trim_white_space(email)},
                                                {"password", password},
                                                {"remember", remember},
                                                {"signup_code", pending.signup_code}});
  return api_request<AuthResult>(session.api, HttpMethod::post, "auth/oauth/signup", std::nullopt, body,
                                 deserialize_auth_result);
}

ApiError signup_error_message(ApiError error, OauthProvider provider) {
  const std::string_view name = provider_display_name(provider);
  // Codes are tried before the status, so an identity_taken sent with 400 keeps its own text and
  // does not turn into signup_expired.
  if (error.code == "signup_in_progress") {
    error.message = std::string(kSignupInProgress);
  } else if (error.code == "identity_taken") {
    error.message = fmt::format(fmt::runtime(kIdentityTaken), name);
  } else if (error.code == "email_in_use") {
    error.message = fmt::format(fmt::runtime(kEmailInUse), name, website_domain());
  } else if (error.status == 400) {
    // An error without a status does not get here, as an empty optional is not equal to 400. The
    // code changes along with the text because oauth_signup reads it to drop the pending sign-up;
    // the status stays.
    error.code = "signup_expired";
    error.message = fmt::format(fmt::runtime(kSignupExpiredMessage), name);
  }
  return error;
}

}  // namespace zb::app
