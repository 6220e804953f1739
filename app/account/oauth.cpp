/*
 * Signs a player in through the browser: oauth_login_flow listens on a loopback port, opens the
 * authorize URL, waits for the redirect and trades what it carries for a session or a sign-up
 * preview. The server runs as its own task; a connection's reader parses the request, answers with
 * a page and sends a usable result over a channel to wait_for_callback. A random state ties the
 * redirect to this attempt, and the PKCE verifier does the same for the request that follows. The
 * waits also watch the cancel signal, and the session lock is requested only once a sign-in code
 * has arrived.
 */
#include "app/account/oauth.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/account/auth.hpp"
#include "app/account/remembered.hpp"
#include "app/shared/links.hpp"
#include "common/error_text.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace zb::app {

namespace json = common::json;
using common::HttpMethod;

namespace {

constexpr std::string_view kOauthFailed = "Could not start signing in with {}: {}";
constexpr std::string_view kOpenFailed = "Could not open your browser: {}";
constexpr std::string_view kTimeoutCode = "timeout";
constexpr std::string_view kTimeout = "Signing in took too long. Please try again.";
constexpr std::string_view kReturnTo = "http://127.0.0.1:{}/callback";

// The numbered placeholders let the provider's name appear twice while it is passed once; {1} is
// the website's domain. These texts go through fmt::runtime, which skips the compile-time check,
// so a wrong placeholder shows up only when the message is built.
constexpr std::string_view kEmailInUse =
    "Your {0} email already has a Zembrithal account. Sign in with that email and password, then connect {0} in "
    "your profile on {1}.";
constexpr std::string_view kProviderUnavailable =
    "Signing in with {} isn't available right now. Use your email and password, or try again later.";
constexpr std::string_view kDidNotWork = "Signing in with {} didn't work. Please try again.";

// The error codes taken from the redirect as they stand; parse_callback_request turns any other
// into oauth_failed, so text from the URL never becomes an error code of its own.
constexpr std::string_view kKnownRedirectErrors[] = {"provider_unavailable", "oauth_failed", "email_in_use"};

// Joined to the other parts by appending, not by formatting: fmt would read the braces of the
// style rules as placeholders.
constexpr std::string_view kPageStart =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Zembrithal</title><meta "
    "name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#07050a;color:#e8d9b8;font:18px/1.5 "
    "Georgia,serif}main{max-width:30em;padding:32px 36px;text-align:center;border:1px solid "
    "rgba(200,157,86,.45)}h1{margin:0 0 10px;font-weight:400;font-size:28px;color:#f2e8d0}p{margin:0;color:#c9b68a}"
    "</style></head><body><main><h1>";
constexpr std::string_view kPageMiddle = "</h1><p>";
constexpr std::string_view kPageEnd = "</p></main></body></html>";

// The placeholders take the status text and the body length in bytes. The exact length and
// Connection: close tell the browser that the page is complete and that no second request follows
// on this connection. The policy allows inline styles alone, which is all the page uses.
constexpr std::string_view kResponseHead =
    "HTTP/1.1 {}\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: {}\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
    "Connection: close\r\n"
    "\r\n";

struct AnswerPage {
  std::string_view status;
  std::string_view heading;
  std::string_view paragraph;
};

AnswerPage answer_page(CallbackResult::Kind kind) {
  using Kind = CallbackResult::Kind;
  switch (kind) {
    case Kind::code:
      return {"200 OK", "Almost there",
              "Return to the Zembrithal launcher to finish signing in. You can close this tab."};
    case Kind::signup:
      return {"200 OK", "Almost there",
              "Return to the Zembrithal launcher to finish your account. You can close this tab."};
    case Kind::error:
      return {"200 OK", "Signing in didn't finish",
              "You can return to the Zembrithal launcher; it says what went wrong."};
    case Kind::not_callback:
      return {"404 Not Found", "Not found", "There is nothing here."};
    case Kind::bad_state:
      break;
  }
  return {"400 Bad Request", "This sign-in link has expired", "Start signing in again from the Zembrithal launcher."};
}

// A head that has not ended by then is read no further; it is still answered.
constexpr std::size_t kMaxHeadBytes = 16383;
// Eight full pieces make 16384 bytes, one more than kMaxHeadBytes, which is when callback_reader
// gives up looking for the end of the head.
constexpr std::size_t kReadPiece = 2048;

std::string lossy_utf8(std::string_view bytes) {
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) common::append_utf8(out, common::next_code_point(bytes, pos));
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point has already moved pos past the character, so end lands behind the last one
    // that is not white space. For "GET /x" followed by a space and a carriage return, end stays
    // at 6; for white space alone it stays 0.
    if (!common::is_white_space(common::next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

void ensure_sodium() {
  // Magic static: one initialisation even when attempts race here.
  [[maybe_unused]] static const int ready = sodium_init();
}

struct WaitEnd {
  enum class Why { timed_out, cancelled, opener_failed } why;
  std::string opener_failure = {};
};

// The first usable callback, or why there is none: the time limit, a
// cancel, or the browser's opener failing soon after its start. The listener
// stops listening before this returns; connections already accepted are
// still answered, and their results find the channel closed.
zb::Result<CallbackResult, WaitEnd> wait_for_callback(std::shared_ptr<common::ConnectionServer> server,
                                                      std::string_view state, const OauthFlowInput& in,
                                                      common::TimePoint deadline,
                                                      const platform::StartedProgram& opener) {
  // The readers can outlive this call in the detached server task, so they share ownership of a
  // copy of the state instead of keeping a view of the caller's string.
  auto shared_state = std::make_shared<const std::string>(state);
  auto channel = common::make_channel<CallbackResult>();
  // The flow keeps a sender of its own, so the channel never reads as
  // closed while it waits.
  std::optional<common::Sender<CallbackResult>> own_sender(std::move(channel.first));
  std::optional<common::Receiver<CallbackResult>> results(std::move(channel.second));

  // Detached: the flow never waits for a connection, and the server runs on
  // until its last accepted one is answered or dropped.
  static_cast<void>(common::spawn(*in.tasks, [server, shared_state, sender = *own_sender] {
    server->run([&] { return callback_reader(shared_state, sender); });
  }));

  // Preset to the time limit, so leaving the loop at the deadline needs no assignment.
  zb::Result<CallbackResult, WaitEnd> outcome = std::unexpected(WaitEnd{WaitEnd::Why::timed_out});
  // The opener is looked at once its grace has passed; a browser that comes
  // back before is answered at once all the same.
  bool opener_looked_at = false;
  const common::TimePoint opener_grace_end = opener.started_at() + kOpenerGrace;
  for (;;) {
    // The first wait ends at the nearer of the two times, the later ones at the deadline. With a
    // grace of 5 seconds and a limit of 300, say, an idle wait wakes at 5, looks at the opener
    // once and then sleeps until 300.
    const auto woke =
        common::race_until(*results, in.cancel, opener_looked_at ? deadline : std::min(deadline, opener_grace_end));
    // Nothing woke the wait and time is left, so it was the grace that ran out. At or past the
    // deadline this block is skipped and the wait ends as a timeout, even if the opener was never
    // looked at.
    if (!woke && !opener_looked_at && common::Clock::now() < deadline) {
      opener_looked_at = true;
      if (auto failed = opener.failure_by(common::Clock::now())) {
        outcome = std::unexpected(WaitEnd{WaitEnd::Why::opener_failed, std::move(*failed)});
        break;
      }
      continue;
    }
    if (!woke) break;
    if (*woke == 1) {
      outcome = std::unexpected(WaitEnd{WaitEnd::Why::cancelled});
      break;
    }
    // A wake that brings no value is no result; the loop simply waits again.
    if (auto taken = results->take()) {
      outcome = std::move(*taken);
      break;
    }
  }
  results.reset();
  own_sender.reset();
  shared_state.reset();
  server->stop_listening();
  return outcome;
}

// A request of the flow as a task of its own, so that a cancel can leave it
// behind: none when the cancel came first.
template <class F>
auto cancellable(const OauthFlowInput& in, F&& request) -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  // A task left behind may still be running after the flow has returned, so the request has to own
  // all it uses; the callers capture by value for that reason.
  auto task = common::spawn(*in.tasks, std::forward<F>(request));
  if (common::race(task, in.cancel) == 1) return std::nullopt;
  // There are two layers of failure: this one means that the task itself gave no result and is
  // reported as a network error, while the request's own ApiError sits inside the value and passes
  // unchanged.
  auto outcome = task.take();
  if (!outcome) return Result(std::unexpected(new_api_error("network", outcome.error().text())));
  return std::move(*outcome);
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // libsodium's encoded length counts a closing NUL: 32 bytes need 44 places for 43 characters.
  // The resize below cuts at that NUL, which would otherwise end up inside the token.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.find('\0'));
  return out;
}

std::string random_token() {
  ensure_sodium();
  // libsodium aborts the program when the system source fails: there is no
  // sign-in without it.
  std::array<unsigned char, 32> bytes;
  // 32 random bytes become 43 URL-safe characters, the shortest verifier that PKCE permits, so a
  // smaller array would break the exchange.
  randombytes_buf(bytes.data(), bytes.size());
  return base64url(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  // Hashes the verifier's text and not the random bytes behind it, as the S256 method demands; the
  // service repeats this on the text it receives later.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest);
}

PkcePair pkce_pair() {
  PkcePair pair;
  pair.verifier = random_token();
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

zb::Result<common::Url, ApiError> authorize_url(const common::Url& base, std::string_view provider_slug,
                                                std::string_view return_to, std::string_view state,
                                                std::string_view code_challenge) {
  const std::string path = fmt::format("auth/oauth/{}/redirect", provider_slug);
  auto url = base.join(path);
  if (!url) return std::unexpected(new_api_error("network", fmt::format("{}: {}", path, url.error().text())));
  // Encoding matters because return_to is itself a URL with reserved characters. Only the
  // challenge is sent here; the verifier follows in the exchange or the preview request.
  url->set_query(common::form_urlencode({{"client", "launcher"},
                                         {"return_to", std::string(return_to)},
                                         {"state", std::string(state)},
                                         {"code_challenge", std::string(code_challenge)},
                                         {"code_challenge_method", "S256"}}));
  return std::move(*url);
}

std::optional<std::string> query_param(const common::Url& url, std::string_view key) {
  for (auto& [name, value] : common::form_urldecode(url.query().value_or(""))) {
    // The first parameter of that name wins and later duplicates are ignored. An empty value
    // counts as present, which is why code and signup are also tested for being empty.
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

CallbackResult parse_callback_request(std::string_view request_line, std::string_view expected_state) {
  using Kind = CallbackResult::Kind;
  const CallbackResult not_callback{Kind::not_callback, {}};
  // Single spaces only: "GET  /callback" has an empty target.
  const std::size_t method_end = request_line.find(' ');
  if (method_end == std::string_view::npos || request_line.substr(0, method_end) != "GET") return not_callback;
  std::string_view target = request_line.substr(method_end + 1);
  // Cuts out the middle of "GET /callback?state=x HTTP/1.1"; without a second space find gives
  // npos and the rest of the line is the target.
  target = target.substr(0, target.find(' '));
  if (target.empty() || target.front() != '/') return not_callback;

  // The target is only path and query, so a host is put in front to make a URL the parser accepts.
  // The path has to match exactly; a browser's extra request for a site icon ends here as
  // not_callback.
  const auto url = common::Url::parse(fmt::format("http://127.0.0.1{}", target));
  if (!url || url->path() != "/callback") return not_callback;

  // The state is compared before any other parameter is read, so a redirect of an earlier attempt
  // ends as bad_state and cannot deliver its code or its error to this one.
  const auto state = query_param(*url, "state");
  if (!state || *state != expected_state) return {Kind::bad_state, {}};
  if (auto error = query_param(*url, "error")) {
    const bool known = std::find(std::begin(kKnownRedirectErrors), std::end(kKnownRedirectErrors), *error) !=
                       std::end(kKnownRedirectErrors);
    return {Kind::error, known ? std::move(*error) : std::string("oauth_failed")};
  }
  // Order decides when several are present: error first, then code, then signup. An empty code
  // counts as missing, and a redirect with the right state but nothing to use becomes
  // oauth_failed.
  if (auto code = query_param(*url, "code"); code && !code->empty()) return {Kind::code, std::move(*code)};
  if (auto signup = query_param(*url, "signup"); signup && !signup->empty()) return {Kind::signup, std::move(*signup)};
  return {Kind::error, "oauth_failed"};
}

std::string callback_page(std::string_view heading, std::string_view paragraph) {
  std::string page;
  page.reserve(kPageStart.size() + heading.size() + kPageMiddle.size() + paragraph.size() + kPageEnd.size());
  page.append(kPageStart).append(heading).append(kPageMiddle).append(paragraph).append(kPageEnd);
  return page;
}

std::string callback_response(const CallbackResult& result) {
  const AnswerPage page = answer_page(result.kind);
  const std::string body = callback_page(page.heading, page.paragraph);
  // The page is built first because its length goes into the head; size() counts bytes, as
  // Content-Length requires.
  return fmt::format(fmt::runtime(kResponseHead), page.status, body.size()) + body;
}

ApiError callback_error(std::string_view code, OauthProvider provider) {
  const std::string_view name = provider_display_name(provider);
  std::string message;
  if (code == "email_in_use") {
    message = fmt::format(fmt::runtime(kEmailInUse), name, website_domain());
  } else if (code == "provider_unavailable") {
    message = fmt::format(fmt::runtime(kProviderUnavailable), name);
  } else {
    message = fmt::format(fmt::runtime(kDidNotWork), name);
  }
  // The code is handed on unchanged, so the cases can still be told apart where the text is the
  // general one.
  return new_api_error(code, std::move(message));
}

common::ConnectionServer::Limits callback_limits(const OauthTimings& timings) {
  common::ConnectionServer::Limits limits;
  limits.max_open = kMaxCallbackConnections;
  limits.read_limit = timings.connection_read_limit;
  limits.accept_pause = timings.accept_pause;
  limits.read_piece = kReadPiece;
  return limits;
}

common::ConnectionServer::Reader callback_reader(std::shared_ptr<const std::string> state,
                                                 common::Sender<CallbackResult> results) {
  return [state = std::move(state), results = std::move(results), head = std::string()](
             std::string_view piece, bool ended) mutable -> std::optional<common::ConnectionServer::Answer> {
    if (!ended) {
      // The search for the blank line restarts three bytes before the new piece. With 100 bytes
      // seen that end in \r\n\r, a piece starting with \n completes the mark at 97, which a search
      // from 100 would miss.
      const std::size_t seen = head.size();
      head.append(piece);
      if (head.size() < 4) return std::nullopt;
      // Only where the new bytes can complete the blank line.
      const bool blank_line = head.find("\r\n\r\n", seen < 3 ? 0 : seen - 3) != std::string::npos;
      if (!blank_line && head.size() <= kMaxHeadBytes) return std::nullopt;
    }
    // Only the request line counts; without a line feed the whole head is taken. A connection that
    // ended early gets here with whatever arrived, so even an empty head is answered, as
    // not_callback.
    const std::string line = lossy_utf8(std::string_view(head).substr(0, head.find('\n')));
    const CallbackResult result = parse_callback_request(trim_end_white_space(line), *state);
    common::ConnectionServer::Answer answer{callback_response(result), {}};
    // The browser has its whole page before the flow hears of the result.
    if (result.usable()) answer.then = [results, result]() mutable { (void)results.try_send(result); };
    return answer;
  };
}

zb::Result<AuthResult, ApiError> exchange_oauth_code(const Api& api, std::string_view code,
                                                     std::string_view verifier, std::string_view device_name,
                                                     bool remember) {
  const json::Value body = json::Value::object(
      {{"code", code}, {"code_verifier", verifier}, {"device_name", device_name}, {"remember", remember}});
  return api_request<AuthResult>(api, HttpMethod::post, "auth/oauth/token", std::nullopt, body,
                                 deserialize_auth_result);
}

zb::Result<SignupPreview, ApiError> signup_preview(const Api& api, std::string_view signup_code,
                                                   std::string_view verifier) {
  const json::Value body = json::Value::object({{"code_verifier", verifier}, {"signup_code", signup_code}});
  return api_request<SignupPreview>(api, HttpMethod::post, "auth/oauth/signup/preview", std::nullopt, body,
                                    deserialize_signup_preview);
}

std::optional<zb::Result<OauthFlowResult, ApiError>> oauth_login_flow(const OauthFlowInput& in) {
  using Outcome = zb::Result<OauthFlowResult, ApiError>;
  // Fixed before the listener exists, so binding and starting the browser use up part of the same
  // limit.
  const common::TimePoint deadline = common::Clock::now() + in.timings.sign_in_limit;
  const std::string_view name = provider_display_name(in.provider);

  auto listener = common::ConnectionServer::bind_loopback(callback_limits(in.timings));
  if (!listener) {
    return Outcome(std::unexpected(new_api_error(
        "oauth_failed", fmt::format(fmt::runtime(kOauthFailed), name, common::os_error_text(listener.error().value())))));
  }
  const PkcePair pkce = pkce_pair();
  // Independent of the verifier on purpose: the state travels through the browser and comes back,
  // while the verifier stays here and only its hash is in the URL.
  const std::string state = random_token();
  const std::string return_to = fmt::format(fmt::runtime(kReturnTo), (*listener)->port());
  auto url = authorize_url(in.api.base_url, provider_slug(in.provider), return_to, state, pkce.challenge);
  if (!url) return Outcome(std::unexpected(std::move(url.error())));
  const auto open_failed = [](std::string_view why) {
    return Outcome(std::unexpected(new_api_error("open_failed", fmt::format(fmt::runtime(kOpenFailed), why))));
  };
  // The listener already listens: a browser that comes back at once waits
  // in its queue.
  auto opener = start_browser(*url);
  if (!opener) return open_failed(opener.error());

  auto callback = wait_for_callback(std::move(*listener), state, in, deadline, *opener);
  if (!callback) {
    switch (callback.error().why) {
      case WaitEnd::Why::cancelled:
        // An empty optional stands for cancelled throughout the flow; oauth_login turns it into
        // its cancelled answer.
        return std::nullopt;
      case WaitEnd::Why::opener_failed:
        return open_failed(callback.error().opener_failure);
      case WaitEnd::Why::timed_out:
        break;
    }
    return Outcome(std::unexpected(new_api_error(kTimeoutCode, std::string(kTimeout))));
  }
  if (callback->kind == CallbackResult::Kind::error) {
    return Outcome(std::unexpected(callback_error(callback->text, in.provider)));
  }
  // The time limit ends with the browser phase.

  if (callback->kind == CallbackResult::Kind::signup) {
    // The code is copied into the task, not moved, since NeedsSignup below hands the same text on
    // for oauth_signup to use.
    auto preview = cancellable(in, [api = in.api, code = callback->text, verifier = pkce.verifier] {
      return signup_preview(api, code, verifier);
    });
    if (!preview) return std::nullopt;
    if (!*preview) return Outcome(std::unexpected(signup_error_message(std::move(preview->error()), in.provider)));
    return Outcome(NeedsSignup{std::move(callback->text), pkce.verifier, std::move(**preview)});
  }

  // The wait for the session lock can be cancelled as well. Once taken, the guard is held through
  // exchange and adoption, so no other sign-in or sign-out can slip between them.
  auto request = in.session->request();
  if (common::race(request, in.cancel) == 1) return std::nullopt;
  auto session = request.take();
  // The session's own client, not the attempt's copy.
  auto answer = cancellable(in, [api = session->api, code = callback->text, verifier = pkce.verifier,
                                 device = session->device_name, remember = in.remember] {
    return exchange_oauth_code(api, code, verifier, device, remember);
  });
  if (!answer) return std::nullopt;  // the lock goes with `session`; nothing has changed
  // Returns before the remembered entry is touched, so a refused code changes nothing.
  if (!*answer) return Outcome(std::unexpected(std::move(answer->error())));
  // From the answer on no wait: the session changes all at once or not at all.
  if (!in.remember) forget_remembered(session->credential_service);
  return Outcome(SignedIn{adopt_session(*session, **answer, in.remember)});
}

}  // namespace zb::app
