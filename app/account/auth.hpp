#pragma once
// Sign-in with the account service: the release, launch-token and refresh
// requests that the game commands use, the adoption of a sign-in as the
// session (and its remembered copy in the credential store), and the
// requests of password sign-in, sign-out and finishing a new account.
//
// Guarantees: each request is one account-service call (app/api.hpp) with
// no retry; `adopt_session` never fails and writes the credential store only
// for a sign-in the player asked to remember that carries a refresh token;
// credential-store failures never reach a caller.
// Not guaranteed: any locking. Callers hold the session lock across a
// request and the adoption that follows it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/api.hpp"
#include "app/account/service_records.hpp"
#include "app/shared/api_error.hpp"
#include "app/shared/app_state.hpp"
#include "app/shared/session.hpp"
#include "common/result.hpp"

namespace zb::app {

// "discord" or "steam", exactly; anything else is none.
std::optional<OauthProvider> parse_provider(std::string_view slug);
std::string_view provider_slug(OauthProvider provider);
// "Discord" or "Steam", as messages name them.
std::string_view provider_display_name(OauthProvider provider);

// GET releases/{channel}/latest; the channel goes into the path unchanged.
zb::Result<Release, ApiError> latest_release(const Api& api, std::string_view channel);
// POST launch-tokens with the access token as bearer, no body.
zb::Result<LaunchToken, ApiError> create_launch_token(const Api& api, std::string_view access_token);
// POST auth/refresh with {"device_name","refresh_token"}.
zb::Result<AuthResult, ApiError> refresh_session(const Api& api, std::string_view refresh_token,
                                                 std::string_view device_name);

// True when the service refused a refresh in a way that spends the
// remembered sign-in: it answered with a status below 500. A server error
// (500 to 599), a request timeout (408), rate limiting (429) or a failure
// without status leaves the token good for a later try.
bool refresh_refused_for_good(const ApiError& error);

// The most UTF-16 code units a remembered secret may have.
inline constexpr std::size_t kMaxSecretUnits = 1280;

// Makes the answer the session's sign-in and returns its account. With
// `remember` and a refresh token in the answer, {"email","refresh_token"} is
// written to the credential store first (at most kMaxSecretUnits UTF-16 code
// units; a failed or refused write is dropped). Without a refresh token the
// stored entry is left as it was. REQUIRES: the session lock held.
Account adopt_session(Session& session, const AuthResult& answer, bool remember);

// POST auth/login with {"device_name","email","password","remember"}; the
// e-mail trimmed of Unicode white space, the password as given.
zb::Result<AuthResult, ApiError> password_sign_in(const Session& session, std::string_view email,
                                                  std::string_view password, bool remember);
// POST auth/logout with the access token as bearer; the outcome is dropped.
void sign_out(const Api& api, std::string_view access_token);
// POST auth/oauth/signup for a pending sign-up (the e-mail trimmed).
zb::Result<AuthResult, ApiError> finish_signup(const Session& session, const PendingSignup& pending,
                                               std::string_view email, std::string_view password,
                                               bool remember);

// The account service's refusals of a sign-up (or of its preview) reworded
// for the player, naming the provider: signup_in_progress, identity_taken and
// email_in_use get their own messages, any other refusal with status 400
// becomes signup_expired, everything else passes unchanged.
ApiError signup_error_message(ApiError error, OauthProvider provider);

}  // namespace zb::app
