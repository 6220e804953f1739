#include "common/http.hpp"

#include <curl/curl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/ca_store.hpp"
#include "common/error_text.hpp"
#include "common/result.hpp"

namespace zb::common {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting transfer looks at its cancel flags and its read timer.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr long kMaxRedirects = 10;
// Idle transfer lanes kept beyond this are closed with their connections.
constexpr std::size_t kMaxIdleLanes = 16;
// How long a client keeps the CA files it has read, as libcurl keeps those
// it caches itself (CURLOPT_CA_CACHE_TIMEOUT), so that a launcher left
// running sees a system bundle changed meanwhile.
constexpr std::chrono::hours kCaStoreLifetime{24};

constexpr std::string_view kInvalidUserAgent = "invalid user agent: control character in header value";
constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
constexpr std::string_view kSchemeNotAllowed = "URL scheme is not allowed";
constexpr std::string_view kNoHost = "URL has no host";
constexpr std::string_view kSetupFailed = "the HTTP layer could not be set up";
constexpr std::string_view kBadLocation = "the redirect's Location is not a URL that can be followed";
constexpr std::string_view kRedirectSchemeNotAllowed = "a redirect may only lead to an http or https URL";
constexpr std::string_view kRedirectToHttp = "a redirect from https may only lead to https";
constexpr std::string_view kHeaderTooLarge = "the answer's header is larger than 100 KB";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool starts_with_ignoring_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

// A header value may hold any byte but the controls; tab is allowed.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpError make_error(HttpErrorKind kind, const std::optional<std::string>& url, std::string_view cause) {
  HttpError error{kind, url, {}};
  if (!cause.empty()) error.causes.emplace_back(cause);
  return error;
}

// Checks that the text is an absolute http or https URL with a host.
std::optional<HttpError> check_url(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed) return make_error(HttpErrorKind::builder, url, kSetupFailed);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return make_error(HttpErrorKind::builder, url, curl_url_strerror(rc));
  char* scheme_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK)
    return make_error(HttpErrorKind::builder, url, kSchemeNotAllowed);
  CurlString scheme(scheme_raw);
  std::string_view s(scheme.get());
  if (!equals_ignoring_ascii_case(s, "http") && !equals_ignoring_ascii_case(s, "https"))
    return make_error(HttpErrorKind::builder, url, kSchemeNotAllowed);
  char* host_raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK)
    return make_error(HttpErrorKind::builder, url, kNoHost);
  CurlString host(host_raw);
  if (host == nullptr || *host == '\0') return make_error(HttpErrorKind::builder, url, kNoHost);
  return std::nullopt;
}

bool any_set(const std::vector<const std::atomic<bool>*>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::atomic<bool>* f) { return f != nullptr && f->load(std::memory_order_acquire); });
}

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equals_ignoring_ascii_case(h.name, name)) return h.text();
  return std::nullopt;
}

bool is_libcurl_space(char c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

// The Location value as libcurl reads it from the rest of its header line:
// without surrounding white space, up to a CR or LF.
std::string libcurl_header_value(std::string_view rest) {
  while (!rest.empty() && is_libcurl_space(rest.front())) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  while (!rest.empty() && is_libcurl_space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

bool is_scheme(CURLU* url, std::string_view wanted) {
  char* raw = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  CurlString scheme(raw);
  return equals_ignoring_ascii_case(scheme.get(), wanted);
}

// Why a redirect from `from` to `location` must not be followed, as causes;
// empty when it may. The target is resolved as libcurl resolves it.
std::vector<std::string> redirect_refusal(const char* from, const std::string& location) {
  UrlPtr base(curl_url());
  UrlPtr target(curl_url());
  if (!base || !target || curl_url_set(base.get(), CURLUPART_URL, from, 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_URL, from, 0) != CURLUE_OK)
    return {std::string(kSetupFailed)};
  if (CURLUcode rc = curl_url_set(target.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK)
    return {std::string(kBadLocation), curl_url_strerror(rc)};
  const bool to_https = is_scheme(target.get(), "https");
  if (!to_https && !is_scheme(target.get(), "http")) return {std::string(kRedirectSchemeNotAllowed)};
  // Whatever was meant for an https address (a body, a token) never goes
  // out in clear text.
  if (!to_https && is_scheme(base.get(), "https")) return {std::string(kRedirectToHttp)};
  return {};
}

// Headers that describe a request's body (those the Fetch standard drops
// with it): they must not go out with a request that has none.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Encoding", "Content-Language",
                                             "Content-Location", "Content-Length"};

// The name of a header line as libcurl reads it: up to ':' or, for a header
// sent empty, ';'.
std::string_view header_name(std::string_view line) { return line.substr(0, line.find_first_of(":;")); }

// Turns every body header of the list into "Name:", which sends nothing.
// libcurl sends the same list with every hop and reads it anew for each
// request, so this changes the requests after it; the list is ours, and
// each line only gets shorter.
void drop_body_headers(curl_slist* headers) {
  for (curl_slist* node = headers; node != nullptr; node = node->next) {
    const std::string_view name = header_name(node->data);
    const bool body_header = std::any_of(std::begin(kBodyHeaders), std::end(kBodyHeaders),
                                         [&](std::string_view h) { return equals_ignoring_ascii_case(name, h); });
    if (!body_header || name.size() == std::string_view(node->data).size()) continue;
    node->data[name.size()] = ':';
    node->data[name.size() + 1] = '\0';
  }
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  // The request's own header lines, as libcurl was given them.
  curl_slist* headers = nullptr;
  // Whether the request about to go out (or out) is a POST.
  bool posting = false;
  const HttpHandlers* handlers = nullptr;
  const std::vector<const std::atomic<bool>*>* cancel_flags = nullptr;
  Clock::duration read_timeout{};
  // Until the final head: the end of the one budget for interim answers,
  // redirects and the head. Then: the end of the wait for the next piece.
  Clock::time_point deadline{};
  HttpHead head;
  bool at_status_line = true;
  // The first non-empty Location of the current answer, as libcurl takes it.
  std::optional<std::string> location;
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  // Causes of a redirect we refused to follow.
  std::vector<std::string> refused_redirect;
  std::exception_ptr failure;
  // The client's CA store, while its connections may be set up with it.
  std::shared_ptr<const CaStore> trust;

  bool ended() const { return stopped || cancelled || !refused_redirect.empty() || failure != nullptr; }

  // libcurl follows every 3xx that names a Location; it is not the caller's
  // answer then.
  bool is_redirect() const { return head.status >= 300 && head.status < 400 && location.has_value(); }

  bool deliver_head() {
    head_delivered = true;
    if (handlers->on_head && handlers->on_head(head) == Flow::stop) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Called as the current answer's head ends; false ends the transfer.
bool end_of_head(Transfer& t) {
  // libcurl's reading of the status line is the one that counts.
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  t.head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 999L));
  if (t.head.status < 200) return true;  // an interim answer
  if (t.is_redirect()) {
    char* from = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &from) != CURLE_OK || from == nullptr) {
      t.refused_redirect = {std::string(kSetupFailed)};
    } else {
      t.refused_redirect = redirect_refusal(from, *t.location);
    }
    // libcurl follows these with a GET and no body, as browsers do; the
    // headers that described the body go with it.
    const bool becomes_get = t.head.status == 301 || t.head.status == 302 || t.head.status == 303;
    if (t.refused_redirect.empty() && t.posting && becomes_get) {
      drop_body_headers(t.headers);
      t.posting = false;
    }
    return t.refused_redirect.empty();
  }
  if (!t.deliver_head()) return false;
  t.deadline = Clock::now() + t.read_timeout;
  return true;
}

// libcurl's own sockets lack close-on-exec; a started game or browser must
// never inherit a connection.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.head_delivered) return length;  // trailers
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t.at_status_line) {
      t.at_status_line = false;
      t.head = HttpHead{};
      t.location.reset();
    } else if (line.empty()) {
      t.at_status_line = true;
      if (!end_of_head(t)) return CURL_WRITEFUNC_ERROR;
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
      auto& value = t.head.headers.back().value;  // obsolete line folding
      value += ' ';
      value += trim_blanks(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.head.headers.push_back(
          HttpHeader{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
      // libcurl matches the name with the colon right after it.
      if (!t.location && starts_with_ignoring_ascii_case(line, "Location:"))
        if (auto value = libcurl_header_value(line.substr(9)); !value.empty()) t.location = std::move(value);
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.ended()) return CURL_WRITEFUNC_ERROR;
  if (any_set(*t.cancel_flags)) {
    t.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (!t.head_delivered && !t.deliver_head()) return CURL_WRITEFUNC_ERROR;
    t.deadline = Clock::now() + t.read_timeout;
    if (length > 0 && t.handlers->on_body &&
        t.handlers->on_body(std::span(reinterpret_cast<const std::byte*>(data), length)) == Flow::stop) {
      t.stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace

struct HttpClientState {
  std::string user_agent;
  HttpClientOptions options;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // An https proxy is verified against libcurl's own defaults, and the
  // store handed to the connections would take their place there too.
  bool proxy_over_tls = false;

  // The certificates of ca_file and ca_dir, each in place of libcurl's own
  // default: read at the first https request, and again a day later, for
  // all the connections opened meanwhile; none when they cannot be read.
  std::shared_ptr<const CaStore> trusted_store() {
    // Held while the files are read, so that the connections set up
    // meanwhile wait for the store instead of reading the files too.
    std::lock_guard lock(ca_mutex);
    const auto now = Clock::now();
    if (!ca_read_at || now - *ca_read_at >= kCaStoreLifetime) {
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      const auto or_default = [](const std::optional<std::string>& set, const char* fallback) {
        return set ? set : fallback != nullptr ? std::optional<std::string>(fallback) : std::nullopt;
      };
      auto loaded = CaStore::load(or_default(ca_file, info->cainfo), or_default(ca_dir, info->capath));
      ca_store = loaded ? std::make_shared<const CaStore>(std::move(*loaded)) : nullptr;
      ca_read_at = now;
    }
    return ca_store;
  }
  std::mutex ca_mutex;
  std::optional<Clock::time_point> ca_read_at;
  std::shared_ptr<const CaStore> ca_store;

  // Each lane is a private multi handle: it lets a waiting transfer notice
  // its cancel flags quickly, and its connection cache is what keeps
  // connections alive between the requests that use it.
  std::mutex lanes_mutex;
  std::vector<MultiPtr> idle_lanes;

  MultiPtr take_lane() {
    {
      std::lock_guard lock(lanes_mutex);
      if (!idle_lanes.empty()) {
        MultiPtr lane = std::move(idle_lanes.back());
        idle_lanes.pop_back();
        return lane;
      }
    }
    return MultiPtr(curl_multi_init());
  }

  void return_lane(MultiPtr lane) {
    {
      std::lock_guard lock(lanes_mutex);
      if (idle_lanes.size() < kMaxIdleLanes) {
        idle_lanes.push_back(std::move(lane));
        return;
      }
    }
    lane.reset();  // closes its connections outside the lock
  }
};

namespace {

// Gives the lane back to the pool when the transfer is over, unless the
// multi handle failed and cannot be trusted again.
class LaneLease {
 public:
  LaneLease(HttpClientState& state, MultiPtr lane) : state_(state), lane_(std::move(lane)) {}
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;
  ~LaneLease() {
    if (lane_ && !broken_) state_.return_lane(std::move(lane_));
  }
  CURLM* get() const { return lane_.get(); }
  void mark_broken() { broken_ = true; }

 private:
  HttpClientState& state_;
  MultiPtr lane_;
  bool broken_ = false;
};

// Keeps the easy handle attached to the lane only while it is driven.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  bool attached() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

zb::Result<SlistPtr, HttpError> request_headers(const HttpRequest& request) {
  SlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  const std::optional<std::string> url = request.url;
  // A body-less POST must not claim a form body; no request waits for
  // "100 Continue".
  bool ok = add("Expect:");
  if (request.json_body) {
    ok = ok && add("Content-Type: application/json");
  } else if (request.method == HttpMethod::post) {
    ok = ok && add("Content-Type:");
  }
  if (request.range_start) ok = ok && add(fmt::format("Range: bytes={}-", *request.range_start));
  if (request.bearer_token) {
    if (!is_valid_header_value(*request.bearer_token))
      return std::unexpected(make_error(HttpErrorKind::builder, url, kInvalidHeaderValue));
    ok = ok && add(fmt::format("Authorization: Bearer {}", *request.bearer_token));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name))
      return std::unexpected(make_error(HttpErrorKind::builder, url, kInvalidHeaderName));
    if (!is_valid_header_value(value))
      return std::unexpected(make_error(HttpErrorKind::builder, url, kInvalidHeaderValue));
    // "Name:" would remove the header; "Name;" sends it empty.
    ok = ok && add(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (!ok) return std::unexpected(make_error(HttpErrorKind::builder, url, kSetupFailed));
  return list;
}

CURLcode use_trusted_store(CURL*, void* ssl_ctx, void* store) {
  static_cast<const CaStore*>(store)->install(static_cast<ssl_ctx_st*>(ssl_ctx));
  return CURLE_OK;
}

// The CA options of a transfer: the client's store for an https URL, so
// that the files are not read again for each connection; else, and when the
// store cannot be read, the files themselves, which libcurl reads (and
// judges) at each connection it opens.
// `store` keeps the store given to the transfer until it ends.
bool configure_trust(CURL* easy, HttpClientState& state, bool https, std::shared_ptr<const CaStore>& store) {
  if (https && !state.proxy_over_tls) store = state.trusted_store();
  if (store != nullptr && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trusted_store) == CURLE_OK) {
    return curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store.get()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  bool ok = true;
  if (state.ca_file) ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, state.ca_file->c_str()) == CURLE_OK;
  if (state.ca_dir) ok = ok && curl_easy_setopt(easy, CURLOPT_CAPATH, state.ca_dir->c_str()) == CURLE_OK;
  return ok;
}

bool configure(CURL* easy, HttpClientState& state, const HttpRequest& request, curl_slist* headers,
               Transfer& transfer, char* error_buffer) {
  const auto connect_ms = static_cast<long>(state.options.connect_timeout.count());
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, state.user_agent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Each hop is checked as its head ends; this is the second line of defence.
  UrlPtr parsed(curl_url());
  const bool from_https = parsed && curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
                          is_scheme(parsed.get(), "https");
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, from_https ? "https" : "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L)) == CURLE_OK;
  // A proxy's answer to CONNECT is not the caller's answer.
  ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_piece) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  ok = ok && configure_trust(easy, state, from_https, transfer.trust);
  if (request.method == HttpMethod::post) {
    const std::string_view body = request.json_body ? std::string_view(*request.json_body) : std::string_view();
    ok = ok && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
    // libcurl sends a request again when a kept connection turns out closed
    // before any answer, and the server may have acted on it already. On a
    // connection of its own, opened anew for every hop, a POST goes out once.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "") == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  return ok;
}

HttpError transfer_error(CURL* easy, CURLcode rc, const Transfer& transfer, const std::string& url,
                         const char* error_buffer) {
  HttpErrorKind kind = transfer.head_delivered ? HttpErrorKind::body : HttpErrorKind::request;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    kind = HttpErrorKind::redirect;
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    kind = HttpErrorKind::redirect;  // the first URL's scheme was checked before sending
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    kind = HttpErrorKind::decode;
  }
  HttpError error{kind, url, {}};
  // libcurl reports a header line over its 100 KB limit as running out of
  // memory, which says nothing to a player.
  if (rc == CURLE_OUT_OF_MEMORY) {
    error.causes.emplace_back(kHeaderTooLarge);
    return error;
  }
  error.causes.emplace_back(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
  long os_errno = 0;
  // Only a failed connect leaves the system's reason out of curl's own text.
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
    error.causes.push_back(os_error_text(static_cast<int>(os_errno)));
  return error;
}

}  // namespace

std::optional<std::string_view> HttpHeader::text() const {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
  if (!visible) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  return find_header(headers, name);
}

zb::Result<TransferOutcome, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const HttpHandlers& handlers) const {
  HttpClientState& state = *state_;
  if (auto bad = check_url(request.url)) return std::unexpected(std::move(*bad));
  auto headers = request_headers(request);
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (any_set(request.cancel_flags)) return TransferOutcome{TransferEnd::cancelled, 0};

  const std::optional<std::string> url = request.url;
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(make_error(HttpErrorKind::builder, url, kSetupFailed));
  LaneLease lane(state, state.take_lane());
  if (lane.get() == nullptr) return std::unexpected(make_error(HttpErrorKind::builder, url, kSetupFailed));

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.headers = headers->get();
  transfer.posting = request.method == HttpMethod::post;
  transfer.handlers = &handlers;
  transfer.cancel_flags = &request.cancel_flags;
  transfer.read_timeout = state.options.read_timeout;
  transfer.deadline = Clock::now() + transfer.read_timeout;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (!configure(easy.get(), state, request, headers->get(), transfer, error_buffer))
    return std::unexpected(make_error(HttpErrorKind::builder, url, kSetupFailed));

  bool done = false;
  bool timed_out = false;
  CURLcode result = CURLE_OK;
  {
    Attachment attachment(lane.get(), easy.get());
    if (!attachment.attached()) {
      lane.mark_broken();
      return std::unexpected(make_error(HttpErrorKind::builder, url, kSetupFailed));
    }
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(lane.get(), &running); mc != CURLM_OK) {
        lane.mark_broken();
        return std::unexpected(make_error(HttpErrorKind::request, url, curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(lane.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
          done = true;
          result = message->data.result;
        }
      }
      if (done || transfer.ended()) break;
      if (any_set(request.cancel_flags)) {
        transfer.cancelled = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= transfer.deadline) {
        timed_out = true;
        break;
      }
      const auto wait = std::min<Clock::duration>(kPollInterval, transfer.deadline - now);
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      if (CURLMcode mc = curl_multi_poll(lane.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
          mc != CURLM_OK) {
        lane.mark_broken();
        return std::unexpected(make_error(HttpErrorKind::request, url, curl_multi_strerror(mc)));
      }
    }
  }

  if (transfer.failure) std::rethrow_exception(transfer.failure);  // the caller's own handler threw
  long connects = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  const auto opened = static_cast<std::uint64_t>(std::max(connects, 0L));
  if (transfer.cancelled) return TransferOutcome{TransferEnd::cancelled, opened};
  if (transfer.stopped) return TransferOutcome{TransferEnd::stopped, opened};
  if (!transfer.refused_redirect.empty())
    return std::unexpected(HttpError{HttpErrorKind::redirect, url, std::move(transfer.refused_redirect)});
  if (timed_out) {
    const auto kind = transfer.head_delivered ? HttpErrorKind::body : HttpErrorKind::request;
    return std::unexpected(make_error(kind, url, kTimedOutText));
  }
  if (result != CURLE_OK) return std::unexpected(transfer_error(easy.get(), result, transfer, request.url, error_buffer));
  if (!transfer.head_delivered) {
    if (!transfer.deliver_head()) return TransferOutcome{TransferEnd::stopped, opened};
  }
  return TransferOutcome{TransferEnd::complete, opened};
}

namespace {

// Room taken for a large body is new memory, which the kernel hands over a
// page at a time as each is first written; asked for in one call, the pages
// of a manifest come in well under the time. Only a hint: a kernel without
// it (before 5.14) says no and the pages come as they are written.
void populate_room(std::string& body) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uintptr_t kLeastPages = 16;  // a smaller body mostly lands on pages in use already
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + body.capacity()) & ~(page - 1);
  if (end >= first + kLeastPages * page) {
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
#else
  (void)body;
#endif
}

}  // namespace

zb::Result<HttpResponse, FetchError> HttpClient::fetch(const HttpRequest& request, std::uint64_t max_body_bytes,
                                                       FetchBody which) const {
  HttpResponse response;
  bool too_large = false;
  HttpHandlers handlers;
  handlers.on_head = [&response, which, max_body_bytes](const HttpHead& head) {
    response.head = head;
    const bool success = head.status >= 200 && head.status <= 299;
    if (!success && which == FetchBody::of_success_only) return Flow::stop;
    // Room for the announced body at once, so that a large body is not
    // copied again each time it outgrows its room. Only a hint, and only up
    // to a cap the caller set: the body may still come shorter or longer.
    if (const auto length = head.header("Content-Length"); length && max_body_bytes != kNoBodyLimit) {
      std::uint64_t announced = 0;
      const auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (err == std::errc() && end == length->data() + length->size()) {
        response.body.reserve(static_cast<std::size_t>(std::min(announced, max_body_bytes)));
        populate_room(response.body);
      }
    }
    return Flow::proceed;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    if (piece.size() > max_body_bytes - response.body.size()) {
      too_large = true;
      return Flow::stop;
    }
    response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return Flow::proceed;
  };
  using Result = zb::Result<HttpResponse, FetchError>;
  auto outcome = send(request, handlers);
  if (!outcome) return Result(std::unexpect, std::in_place_type<HttpError>, std::move(outcome.error()));
  if (outcome->end == TransferEnd::cancelled) return Result(std::unexpect, std::in_place_type<Cancelled>);
  if (too_large) return Result(std::unexpect, std::in_place_type<BodyTooLarge>, max_body_bytes);
  response.connections_opened = outcome->connections_opened;
  return response;
}

void HttpClient::close_idle_connections() const {
  std::vector<MultiPtr> idle;
  {
    std::lock_guard lock(state_->lanes_mutex);
    idle.swap(state_->idle_lanes);
  }
  // The connections close here, outside the lock.
}

zb::Result<HttpClient, HttpError> build_http_client(std::string_view user_agent, HttpClientOptions options) {
  if (!is_valid_header_value(user_agent))
    return std::unexpected(make_error(HttpErrorKind::builder, std::nullopt, kInvalidUserAgent));
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    return std::unexpected(make_error(HttpErrorKind::builder, std::nullopt, curl_easy_strerror(rc)));
  auto state = std::make_shared<HttpClientState>();
  state->user_agent = std::string(user_agent);
  state->options = options;
  // As OpenSSL-based tools do: each variable replaces its own default only.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') state->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') state->ca_dir = dir;
  // The variables libcurl takes an https request's proxy from.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* proxy = std::getenv(name);
    if (proxy != nullptr && starts_with_ignoring_ascii_case(proxy, "https://")) state->proxy_over_tls = true;
  }
  // A first lane proves that the HTTP layer can be set up at all.
  MultiPtr lane(curl_multi_init());
  EasyPtr probe(curl_easy_init());
  if (!lane || !probe) return std::unexpected(make_error(HttpErrorKind::builder, std::nullopt, kSetupFailed));
  state->idle_lanes.push_back(std::move(lane));
  return HttpClient(std::move(state));
}

}  // namespace zb::common
