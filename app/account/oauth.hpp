#pragma once
// Discord/Steam sign-in through the system browser: the random values of an
// attempt (PKCE S256 verifier and challenge, state), the authorize URL, the
// loopback listener's handling of one connection with its answer pages, and
// the flow of one attempt from the listener to its outcome.
//
// Guarantees:
// - The listener binds 127.0.0.1 only, at a port the system chooses, and is
//   closed when the flow leaves the browser phase, however it leaves it.
// - Every connection is answered (or dropped, when its head does not arrive
//   within the read limit, or when newer ones crowd it out); all of them are
//   served on one thread, a few at a time, so idle connections cost neither
//   a thread nor a descriptor each. The browser has its whole answer before
//   the flow can act on it. Only the first usable callback counts.
// - The browser phase ends after the sign-in limit; the code exchange or the
//   sign-up preview after it has no limit of its own.
// - The cancel signal ends every wait of the flow; an abandoned request
//   runs on and its answer is dropped. A flow ended by cancel or failure
//   leaves the session and the remembered sign-in as they were.
// Not guaranteed: the attempt bookkeeping (which attempt is current, the
// pending sign-up); that is oauth_login's (app/account_commands.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/api.hpp"
#include "app/account/service_records.hpp"
#include "app/shared/api_error.hpp"
#include "app/shared/app_state.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/task_sync.hpp"
#include "common/tcp_listener.hpp"
#include "common/url.hpp"

namespace zb::app {

// Base64 with the URL-safe alphabet and no padding: 32 bytes give 43 characters.
std::string base64url(std::span<const unsigned char> bytes);
// base64url of 32 bytes from the system random source.
std::string random_token();

struct PkcePair {
  std::string verifier;
  std::string challenge;
};
// base64url of the SHA-256 digest of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
PkcePair pkce_pair();

// auth/oauth/{slug}/redirect below the base URL, with the query client,
// return_to, state, code_challenge and code_challenge_method=S256, form-encoded
// in that order. A path that does not resolve: {"network", "{path}: {parser text}"}.
zb::Result<common::Url, ApiError> authorize_url(const common::Url& base, std::string_view provider_slug,
                                                std::string_view return_to, std::string_view state,
                                                std::string_view code_challenge);

// The first value of `key` in the URL's form-encoded query, possibly empty.
std::optional<std::string> query_param(const common::Url& url, std::string_view key);

struct CallbackResult {
  enum class Kind { code, signup, error, not_callback, bad_state };
  Kind kind = Kind::not_callback;
  // The authorization code, the sign-up code or the redirect's error code.
  std::string text;
  bool usable() const { return kind == Kind::code || kind == Kind::signup || kind == Kind::error; }
  bool operator==(const CallbackResult&) const = default;
};

// Classifies one request line ("GET /callback?state=…&code=… HTTP/1.1")
// against the attempt's state.
CallbackResult parse_callback_request(std::string_view request_line, std::string_view expected_state);

// The one-line HTML page of a callback answer.
std::string callback_page(std::string_view heading, std::string_view paragraph);
// The whole HTTP answer (head and page) for a classified request.
std::string callback_response(const CallbackResult& result);

// The error of a redirect that came back with an error code.
ApiError callback_error(std::string_view code, OauthProvider provider);

// The loopback listener of an attempt serves this many connections at once;
// a newer one closes the oldest (common::ConnectionServer).
inline constexpr std::size_t kMaxCallbackConnections = 8;

// The listener's limits for an attempt's timings.
common::ConnectionServer::Limits callback_limits(const OauthTimings& timings);

// The reader of one loopback connection: reads its request head, answers it
// by its request line, then offers a usable result to the channel without
// waiting.
common::ConnectionServer::Reader callback_reader(std::shared_ptr<const std::string> state,
                                                 common::Sender<CallbackResult> results);

// POST auth/oauth/token with {"code","code_verifier","device_name","remember"}.
zb::Result<AuthResult, ApiError> exchange_oauth_code(const Api& api, std::string_view code,
                                                     std::string_view verifier, std::string_view device_name,
                                                     bool remember);
// POST auth/oauth/signup/preview with {"code_verifier","signup_code"}.
zb::Result<SignupPreview, ApiError> signup_preview(const Api& api, std::string_view signup_code,
                                                   std::string_view verifier);

struct SignedIn {
  Account account;
};
struct NeedsSignup {
  std::string signup_code;
  std::string code_verifier;
  SignupPreview preview;
};
using OauthFlowResult = std::variant<SignedIn, NeedsSignup>;

// What one attempt works with, lent for its whole run.
struct OauthFlowInput {
  Api api;  // the attempt's own copy: the authorize URL and the preview
  OauthProvider provider = OauthProvider::discord;
  bool remember = false;
  common::AsyncMutex<Session>* session = nullptr;  // locked only for the code exchange
  common::Pool* tasks = nullptr;                   // runs the listener and the requests
  common::Signal cancel;                           // ends every wait once set
  OauthTimings timings;
};

// One attempt: none when the cancel signal ended it first.
std::optional<zb::Result<OauthFlowResult, ApiError>> oauth_login_flow(const OauthFlowInput& input);

}  // namespace zb::app
