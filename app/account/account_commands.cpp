/*
 * Turns each account request of the page into one JSON text or one ApiError, calling the request
 * functions of auth.cpp and the browser flow of oauth.cpp under the locks of AppState. Password
 * sign-in, sign-out and restore do all their work under the session lock. A provider sign-in may
 * end with a pending sign-up instead: oauth_login stores it in the signup slot and answers with a
 * preview, and a later oauth_signup reads that slot to finish the account.
 */
#include "app/account/account_commands.hpp"

#include <utility>

#include "app/account/auth.hpp"
#include "app/account/oauth.hpp"
#include "app/account/remembered.hpp"
#include "app/shared/app_state.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kInvalidProviderCode = "invalid_provider";
constexpr std::string_view kInvalidProvider = "Unknown sign-in provider.";
constexpr std::string_view kCancelledCode = "cancelled";
constexpr std::string_view kCancelled = "Signing in was cancelled.";
// Has to stay equal to the code that signup_error_message sets for a status 400: oauth_signup
// compares against it to decide whether the pending sign-up leaves its slot.
constexpr std::string_view kSignupExpiredCode = "signup_expired";
constexpr std::string_view kNoPendingSignup = "Start again with Continue with Discord or Steam.";

std::string account_reply(const Account& account) { return serialize_account(account); }

std::string signed_in_reply(const Account& account) {
  common::json::Writer out;
  out.begin_object();
  out.key("status").string("signed_in");
  out.key("account").raw(serialize_account(account));
  out.end_object();
  return std::move(out).take();
}

std::string signup_reply(const SignupPreview& preview) {
  common::json::Writer out;
  out.begin_object();
  out.key("status").string("signup");
  out.key("provider").string(preview.provider);
  out.key("display_name");
  preview.display_name ? out.string(*preview.display_name) : out.null();
  out.key("suggested_email");
  preview.suggested_email ? out.string(*preview.suggested_email) : out.null();
  out.end_object();
  return std::move(out).take();
}

}  // namespace

Answer login(App& app, const std::string& email, const std::string& password, bool remember) {
  auto session = app.state->session.lock();
  auto answer = password_sign_in(*session, email, password, remember);
  if (!answer) return std::move(answer.error());
  // Reached only after the service accepted the password, so a failed attempt leaves an earlier
  // remembered sign-in in place. adopt_session removes no entry itself, hence this call.
  if (!remember) forget_remembered(session->credential_service);
  return account_reply(adopt_session(*session, *answer, remember));
}

Answer logout(App& app) {
  auto session = app.state->session.lock();
  // Signed out from here on, whatever the service answers.
  if (auto auth = std::exchange(session->auth, std::nullopt)) sign_out(session->api, auth->access_token);
  forget_remembered(session->credential_service);
  return std::string("null");
}

Answer restore_session(App& app) {
  auto session = app.state->session.lock();
  const auto remembered = load_remembered(session->credential_service);
  if (!remembered) return std::string("null");
  // A good answer is adopted with remember true, so a new refresh token in it replaces the stored
  // one. A refusal such as 401 clears the entry and answers null; a 503 or a dead connection
  // returns the error and keeps the entry for another try.
  auto answer = refresh_session(session->api, remembered->refresh_token, session->device_name);
  if (answer) return account_reply(adopt_session(*session, *answer, true));
  if (refresh_refused_for_good(answer.error())) {
    // Refused for good: the token is no use at the next start either.
    forget_remembered(session->credential_service);
    return std::string("null");
  }
  return std::move(answer.error());
}

Answer oauth_signup(App& app, const std::string& email, const std::string& password, bool remember) {
  AppState& state = *app.state;
  std::optional<PendingSignup> pending;
  {
    auto slot = state.signup.lock();
    if (!slot) return broken_lock(state.signup);
    // Copied, and the signup lock released, before the session lock is asked for, so this function
    // never holds both. The slot stays filled, so that a refusal such as an e-mail already in use
    // can be retried with other input.
    pending = **slot;
  }
  if (!pending) return new_api_error(kSignupExpiredCode, std::string(kNoPendingSignup));

  zb::Result<Account, ApiError> outcome;
  {
    auto session = state.session.lock();
    auto answer = finish_signup(*session, *pending, email, password, remember);
    if (answer) {
      if (!remember) forget_remembered(session->credential_service);
      outcome = adopt_session(*session, *answer, remember);
    } else {
      outcome = std::unexpected(signup_error_message(std::move(answer.error()), pending->provider));
    }
  }

  // Only the sign-up just finished, or refused for good, leaves the slot: a
  // newer attempt may have stored another one meanwhile.
  if (outcome || outcome.error().code == kSignupExpiredCode || outcome.error().code == "identity_taken") {
    auto slot = state.signup.lock();
    if (!slot) return broken_lock(state.signup);
    // Compares the codes and not mere presence: if oauth_login replaced pending sign-up A with B
    // while A was being finished, the values differ and B stays.
    if (**slot && (*slot)->value().signup_code == pending->signup_code &&
        (*slot)->value().code_verifier == pending->code_verifier) {
      (*slot)->reset();
    }
  }
  if (!outcome) return std::move(outcome.error());
  return account_reply(*outcome);
}

Answer oauth_login(App& app, const std::string& provider_text, bool remember) {
  const auto provider = parse_provider(provider_text);
  if (!provider) return new_api_error(kInvalidProviderCode, std::string(kInvalidProvider));
  AppState& state = *app.state;

  common::SignalSender cancel_sender;
  const common::Signal cancel = cancel_sender.signal();
  std::uint64_t id = 0;
  {
    auto slot = state.oauth.lock();
    if (!slot) return broken_lock(state.oauth);
    id = ++(*slot)->next_id;
    // Replacing the older attempt drops its sender, which ends its wait.
    (*slot)->current = OauthAttempt{id, std::move(cancel_sender)};
    // The lock order: "oauth lock", then "signup lock".
    auto signup = state.signup.lock();
    if (!signup) return broken_lock(state.signup);
    (*signup)->reset();
  }

  // A copy of the client for the browser phase; the session lock is not
  // held while the browser is away. A cancel also ends the wait for it.
  std::optional<zb::Result<OauthFlowResult, ApiError>> flow;
  if (auto request = state.session.request(); common::race(request, cancel) == 0) {
    Api api = request.take()->api;  // the lock goes with the guard, at once
    OauthFlowInput input{std::move(api), *provider, remember, &state.session, &app.runtime.commands(),
                         cancel, state.oauth_timings};
    // The cancel may have arrived after the session lock was won; checking again avoids opening a
    // browser for an attempt already replaced.
    if (!cancel.is_set()) flow = oauth_login_flow(input);
  }

  auto slot = state.oauth.lock();
  if (!slot) return broken_lock(state.oauth);
  const bool current = (*slot)->current && (*slot)->current->id == id;
  // Only an attempt that is still current clears the slot. If attempt 4 returns after 5 has
  // started, clearing would drop the sender of 5 and cancel it.
  if (current) (*slot)->current.reset();

  if (!flow) return new_api_error(kCancelledCode, std::string(kCancelled));
  if (!*flow) return std::move(flow->error());
  // A finished sign-in is reported even when a newer attempt has started, since the flow has
  // already changed the session by now.
  if (const auto* signed_in = std::get_if<SignedIn>(&**flow)) return signed_in_reply(signed_in->account);
  auto& needs = std::get<NeedsSignup>(**flow);
  // A late sign-up of a replaced attempt must not overwrite the newer one's.
  if (!current) return new_api_error(kCancelledCode, std::string(kCancelled));
  // Taken while the oauth lock is still held, so no newer attempt can start between the check
  // above and the store below.
  auto signup = state.signup.lock();
  if (!signup) return broken_lock(state.signup);
  **signup = PendingSignup{std::move(needs.signup_code), std::move(needs.code_verifier), *provider};
  return signup_reply(needs.preview);
}

}  // namespace zb::app
