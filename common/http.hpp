#pragma once
// The launcher's one HTTP client.
//
// Guarantees:
// - An `HttpClient` is a handle: copies share one configuration and one pool of
//   kept-alive connections, and any number of threads may use copies at once.
// - A request is refused before anything is sent (a builder error) when its
//   URL is not an absolute http or https URL or a header value holds a control
//   character other than tab.
// - A 3xx answer that names a Location is followed, up to 10 times, and never
//   reaches the caller. A Location that is no URL, that leads to a scheme
//   other than http and https, or from https to http, ends the request as a
//   redirect error before anything goes to it. A POST answered with 301,
//   302 or 303 goes on as a GET without its body, and without the headers
//   that described the body (Content-Type and the like); after 307 and 308
//   it goes on as it was.
// - Connection set-up (name lookup, TCP, TLS) is bounded by the connect
//   timeout. The read timeout bounds the time from the start of a request
//   until the final answer's head has arrived (interim answers and redirects
//   included), and then every wait for a further piece of the body; there is
//   no limit on a whole request.
// - The status is the HTTP layer's own reading of the status line. A header
//   line over 100 KB fails the transfer.
// - A POST is never sent again by the client itself: each hop of it goes on
//   a new connection of its own. A GET may be sent again, on a new
//   connection, when the kept connection it went out on turns out closed
//   before any answer.
// - Servers are verified against the system CA store, or the CA file and
//   folder named by SSL_CERT_FILE and SSL_CERT_DIR when the client was built;
//   a client reads them once, at its first https request, for all its
//   connections (unless its proxy is reached over TLS: libcurl then reads
//   them for each connection, as it verifies the proxy by its own defaults).
//   Proxies come from http_proxy, https_proxy, all_proxy and no_proxy.
// - A transfer given cancel flags ends within about 100 ms of one being set,
//   whatever it is waiting for, and says so apart from failures.
// - Every call blocks the calling thread until the transfer ends; the caller's
//   callbacks run on that thread.
// Not guaranteed: a status outside 200..299 is no failure here; callers judge
// statuses themselves. Nothing else is retried.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cancelled.hpp"
#include "common/result.hpp"

namespace zb::common {

enum class HttpErrorKind {
  builder,   // "builder error": the client or the request could not be made
  request,   // "error sending request": failed before the answer's head arrived
  redirect,  // "error following redirect"
  body,      // "request or response body error": failed while the body arrived
  decode,    // "error decoding response body"
  upgrade,   // "error upgrading connection"
};

// The text of our own read timeout, as a cause.
inline constexpr std::string_view kTimedOutText = "operation timed out";

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::request;
  // The request's URL as the caller gave it, when there was one.
  std::optional<std::string> url;
  // The underlying causes, outermost first (connection, TLS, OS layers).
  std::vector<std::string> causes;

  // The kind's text, then " for url ({})" when the URL is known.
  [[nodiscard]] std::string display() const;
};

// display() followed by ": " and each cause, in order.
[[nodiscard]] std::string display_with_causes(const HttpError& error);

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  // An absolute http or https URL.
  std::string url;
  // Sent as given, after the client's own headers; a name given here replaces
  // a header of the client's (Accept, for example).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer {}".
  std::optional<std::string> bearer_token;
  // Sent as the body with "Content-Type: application/json".
  std::optional<std::string> json_body;
  // Sent as "Range: bytes={}-"; the answer may still be a whole 200 body.
  std::optional<std::uint64_t> range_start;
  // The transfer ends as cancelled soon after any of these is set. Each must
  // outlive the call.
  std::vector<const std::atomic<bool>*> cancel_flags;
};

struct HttpHeader {
  std::string name;
  std::string value;  // the raw bytes, without surrounding blanks

  // The value when every byte is visible ASCII (0x20 to 0x7E) or tab.
  [[nodiscard]] std::optional<std::string_view> text() const;
};

struct HttpHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received

  // The first header of that name (ASCII case ignored), when it reads as text;
  // absent otherwise.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class Flow { proceed, stop };

struct HttpHandlers {
  // Called once with the final answer's head, before any body piece.
  std::function<Flow(const HttpHead&)> on_head;
  // Called for each piece of the body as it arrives.
  std::function<Flow(std::span<const std::byte>)> on_body;
};

enum class TransferEnd {
  complete,   // the whole answer arrived
  stopped,    // a handler returned Flow::stop
  cancelled,  // a cancel flag was set
};

struct TransferOutcome {
  TransferEnd end = TransferEnd::complete;
  // New connections this transfer opened; 0 when it reused a kept one.
  std::uint64_t connections_opened = 0;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
  std::uint64_t connections_opened = 0;
};

// The body was longer than the caller's limit; the transfer was ended there.
struct BodyTooLarge {
  std::uint64_t limit = 0;
};

// For fetch(): no limit on the body's length.
inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

// For fetch(): which answers' bodies are read. An error page is seldom
// wanted, and not reading it ends the transfer at the head.
enum class FetchBody {
  of_any_answer,
  of_success_only,  // 2xx; any other answer arrives with its head and no body
};

using FetchError = std::variant<HttpError, BodyTooLarge, Cancelled>;

struct HttpClientState;

// Only tests change these; the launcher keeps the defaults.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds read_timeout{30'000};
};

class HttpClient {
 public:
  // Sends the request and hands the answer to the handlers as it arrives.
  // A stop from a handler or a set cancel flag is an outcome, not an error.
  zb::Result<TransferOutcome, HttpError> send(const HttpRequest& request,
                                              const HttpHandlers& handlers) const;

  // Sends the request and collects the whole answer; a body longer than
  // `max_body_bytes` ends the transfer with BodyTooLarge.
  zb::Result<HttpResponse, FetchError> fetch(const HttpRequest& request, std::uint64_t max_body_bytes,
                                             FetchBody which = FetchBody::of_any_answer) const;

  // Closes the kept-alive connections that no transfer uses now, with all
  // they hold open, for every copy: the next request opens a new one.
  // Transfers under way keep theirs.
  void close_idle_connections() const;

 private:
  friend zb::Result<HttpClient, HttpError> build_http_client(std::string_view, HttpClientOptions);
  explicit HttpClient(std::shared_ptr<HttpClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<HttpClientState> state_;
};

// Fails with a builder error when the user agent holds a control character
// other than tab, or when the HTTP or TLS layer cannot be set up. The CA
// variables are read here, once.
zb::Result<HttpClient, HttpError> build_http_client(std::string_view user_agent,
                                                    HttpClientOptions options = {});

}  // namespace zb::common
