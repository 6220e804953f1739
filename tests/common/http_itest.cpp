// The shared HTTP client against the local HTTPS test server and proxy.
#include "common/http.hpp"

#include "common/task.hpp"
#include "common/unique_fd.hpp"

#include "common/result.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zb::common {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;
using testing::Faults;
using testing::TestServer;

constexpr std::string_view kUserAgent = testing::kLauncherUserAgent;

// The client's default read timeout, and the server's delays that stand for
// "never", are 30 s: a wait that takes half of that was not ended by the
// short limit or the cancel under test, however loaded the machine.
constexpr auto kLimitMissed = HttpClientOptions{}.read_timeout / 2;

// Port 0 makes bind pick a free port, which the callers then read back with getsockname. Port and
// address are stored in network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener that never accepts, with its accept queue filled, so that a
// further connection attempt gets no answer at all.
struct FullListener {
  common::UniqueFd listener;
  // The client ends of the connects that fill the queue, kept open for as long as the listener is.
  std::vector<UniqueFd> fillers;
  int port = 0;
};

// Binds to a port the kernel picks and starts four connects to it. On Linux a backlog of 0 still
// has room for one finished connection, so one of the four takes that place and later attempts get
// no answer.
FullListener make_full_listener() {
  FullListener full{common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}, 0};
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(full.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(full.listener.get(), 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(full.listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  full.port = ntohs(a.sin_port);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up this loop.
    common::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in to = loopback(full.port);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    full.fillers.push_back(std::move(filler));
  }
  // The queue holds one finished handshake: from then on it is full.
  pollfd queued{full.listener.get(), POLLIN, 0};
  // The connects return before their handshakes are done. Waiting up to 10 s for the first to
  // become acceptable keeps a test from starting while there is still room in the queue.
  EXPECT_EQ(::poll(&queued, 1, 10'000), 1) << "no handshake reached the accept queue";
  return full;
}

// A plain TCP listener that nobody ever answers on.
struct Listener {
  UniqueFd fd;
  int port = 0;

  // Asks, without waiting, whether a finished connection sits in the accept queue. The kernel
  // completes handshakes on its own, so a client that connected shows up here even though nothing
  // calls accept.
  bool was_reached() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Unlike make_full_listener, this one has a backlog with room to spare: a client that tries to
// connect gets through and leaves a trace for was_reached to find.
Listener make_listener() {
  Listener l{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l.fd.get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

// The bytes from position first up to, but not including, end of the body expected from /bytes/N.
// Position i holds i % 251, so pattern(100, 1000) has 900 bytes and starts with the value 100. As
// 251 is no divisor of the usual power-of-two buffer sizes, a block that is lost, repeated or
// swapped changes the result.
std::string pattern(std::size_t first, std::size_t end) {
  std::string s;
  for (std::size_t i = first; i < end; ++i) s += static_cast<char>(i % 251);
  return s;
}

// Leaves the method and the other fields at their defaults; a test that needs a POST, headers or a
// flag sets them on the returned request.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Takes the HttpError out of a failed fetch, which can also fail with BodyTooLarge or Cancelled. A
// success or one of those other failures is recorded as a test failure, and an empty HttpError is
// returned so that the caller's checks can go on.
HttpError error_of(const zb::Result<HttpResponse, FetchError>& r) {
  if (r) {
    ADD_FAILURE() << "expected a failure, got status " << r->head.status;
    return {};
  }
  const auto* e = std::get_if<HttpError>(&r.error());
  if (e == nullptr) {
    ADD_FAILURE() << "expected an HttpError, got another failure";
    return {};
  }
  return *e;
}

// One test server is shared by the whole suite, and with it two pieces of state: the faults it is
// told to act out and the log of requests it has seen. SetUp clears both, so a test starts from a
// plain server and an empty log. Clients are built in the test bodies, after the environment has
// been set up.
class HttpClientTest : public ::testing::Test {
 protected:
  // A failed start leaves server_ empty. The first check in SetUp then stops a test before its
  // body can reach for the server.
  static void SetUpTestSuite() {
    auto started = TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_.has_value());
    server().clear_faults();
    server().clear_requests();
    // This machine points all of these at the system store; the tests bring
    // their own CA and want no proxy unless they set one.
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
    // Has to come before a test calls client(), so that the client finds the test server's CA
    // instead of the system store.
    env_.set("SSL_CERT_FILE", server().ca_file().string());
  }
  void TearDown() override { server().clear_faults(); }

  static TestServer& server() { return *server_; }

  // Fields not named in the argument keep their defaults: client({.connect_timeout = 500ms}) still
  // has the default read timeout, which some tests count on.
  static HttpClient client(HttpClientOptions options = {}) {
    auto built = build_http_client(kUserAgent, options);
    EXPECT_TRUE(built) << (built ? "" : display_with_causes(built.error()));
    return *built;
  }

  ScopedEnv env_;
  // Static, because gtest makes a new fixture object for each test while the server has to last
  // for the whole suite.
  static std::optional<TestServer> server_;
};

std::optional<TestServer> HttpClientTest::server_;

// --- what the server sees --------------------------------------------------

TEST_F(HttpClientTest, SendsTheUserAgentExactlyOnce) {
  // /echo answers with a description of the request it received, and parse_seen_request turns that
  // back into fields. The checks thus run on what crossed the wire, not on what the client meant
  // to send.
  auto r = client().fetch(get(server().url("/echo")), kNoBodyLimit);
  ASSERT_TRUE(r);
  auto seen = testing::parse_seen_request(r->body);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("User-Agent"), std::string(kUserAgent));
  // Looking at the value alone would not reveal a second copy of the header.
  EXPECT_EQ(seen->header_count("User-Agent"), 1u);
}

TEST_F(HttpClientTest, PostsJsonWithBearerTokenAsTheServerSeesThem) {
  HttpRequest r;
  r.method = HttpMethod::post;
  r.url = server().url("/echo");
  r.headers = {{"Accept", "application/json"}};
  r.bearer_token = "tok.en-1";
  r.json_body = R"({"email":"a@b.c","password":"p"})";
  auto answer = client().fetch(r, kNoBodyLimit);
  ASSERT_TRUE(answer);
  auto seen = testing::parse_seen_request(answer->body);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, *r.json_body);
  // No such header is among r.headers: it comes with json_body.
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->header("Authorization"), "Bearer tok.en-1");
  EXPECT_EQ(seen->header("Accept"), "application/json");
  EXPECT_EQ(seen->header_count("Accept"), 1u);
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back until
  // the server answers; no such header may go out here.
  EXPECT_EQ(seen->header_count("Expect"), 0u);
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersAskedFor) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> body;
    std::optional<std::string> token;
  } cases[] = {
      {"GET without token", HttpMethod::get, std::nullopt, std::nullopt},
      {"POST without body", HttpMethod::post, std::nullopt, std::nullopt},
      {"POST with empty token", HttpMethod::post, std::nullopt, ""},
  };
  // One client serves all the cases, so a header left over from an earlier request would show up
  // in a later one.
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest r = get(server().url("/echo"));
    r.method = tc.method;
    r.json_body = tc.body;
    r.bearer_token = tc.token;
    auto answer = c.fetch(r, kNoBodyLimit);
    ASSERT_TRUE(answer);
    auto seen = testing::parse_seen_request(answer->body);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, tc.method == HttpMethod::get ? "GET" : "POST");
    EXPECT_EQ(seen->header_count("Content-Type"), 0u);
    EXPECT_EQ(seen->header_count("Range"), 0u);
    // Tests whether a token is present, not whether it has text: the empty token still expects one
    // Authorization header, while nullopt expects none.
    EXPECT_EQ(seen->header_count("Authorization"), tc.token ? 1u : 0u);
    EXPECT_EQ(seen->body, "");
  }
}

// --- the answer as the caller sees it --------------------------------------

TEST_F(HttpClientTest, StatusesReachTheCallerAsStatuses) {
  auto c = client();
  for (unsigned status : {200u, 201u, 404u, 500u, 503u}) {
    auto r = c.fetch(get(server().url(fmt::format("/status/{}", status))), kNoBodyLimit);
    // An error status is no failure of the fetch. The error side of the result is kept for
    // transfers that went wrong, so 404 and 503 arrive here as successes.
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->head.status, status);
    EXPECT_EQ(r->body, fmt::format("status {}\n", status));
    // Asked for a successful body only, an error page is not read.
    auto only = c.fetch(get(server().url(fmt::format("/status/{}", status))), kNoBodyLimit,
                        FetchBody::of_success_only);
    ASSERT_TRUE(only) << status;
    EXPECT_EQ(only->head.status, status);
    // Comparing with 300 is enough to tell success for this list, which holds 200 and 201 and then
    // goes on at 404.
    EXPECT_EQ(only->body, status < 300 ? fmt::format("status {}\n", status) : "");
  }
}

// Puts more than one space between the version and the code. The code must still be found, since a
// client that read it at a fixed offset would take " 40" for 404 in the first case.
TEST_F(HttpClientTest, TheStatusIsReadAsTheHttpLayerReadsIt) {
  struct Case {
    const char* line;
    unsigned status;
  } cases[] = {
      {"HTTP/1.1  404 Not Found", 404},
      {"HTTP/1.1   302 Found", 302},  // no Location: the caller's answer
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    server().set_faults({.status_line = tc.line});
    auto r = c.fetch(get(server().url("/status/200")), kNoBodyLimit);
    // gtest evaluates the streamed text on failure only, so error_of is not called for a success,
    // where it would add a failure of its own.
    ASSERT_TRUE(r) << display_with_causes(error_of(r));
    EXPECT_EQ(r->head.status, tc.status);
    // The fault changes the status line alone. The body is still the one of /status/200, which
    // shows that the answer was read to its end under the replaced status.
    EXPECT_EQ(r->body, "status 200\n");
  }
}

TEST_F(HttpClientTest, OversizedHeaderFailsWithATextOfItsOwn) {
  auto c = client();
  auto fits = c.fetch(get(server().url("/header?name=X-Big&value=a&repeat=100000")), kNoBodyLimit);
  ASSERT_TRUE(fits) << display_with_causes(error_of(fits));
  const HttpHeader* big = nullptr;
  // Goes through the raw list, so the full value is compared and not just its presence.
  for (const auto& h : fits->head.headers)
    if (h.name == "X-Big") big = &h;
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->value, std::string(100000, 'a'));

  // 100 KB means 100 * 1024 = 102400 bytes. A value of that length is over the limit as soon as
  // its name is added, whereas the 100000 bytes above leave 2400 to spare.
  const auto url = server().url("/header?name=X-Big&value=a&repeat=102400");
  auto e = error_of(c.fetch(get(url), kNoBodyLimit));
  EXPECT_EQ(display_with_causes(e),
            fmt::format("error sending request for url ({}): the answer's header is larger than 100 KB", url));
}

// Asks for everything from byte 100 of 1000 and gets a proper answer, a full body with status 200,
// or a 206 that names the wrong range. All three count as successful fetches, so a caller that
// resumes a download must check the status and Content-Range before it appends the body to what it
// has.
TEST_F(HttpClientTest, RangeAnswersArePassedOnForTheCallerToJudge) {
  struct Case {
    const char* name;
    Faults faults;
    unsigned status;
    std::optional<std::string> content_range;
    std::string body;
  } cases[] = {
      {"continued", {}, 206, "bytes 100-999/1000", pattern(100, 1000)},
      {"range ignored", {.ignore_range = true}, 200, std::nullopt, pattern(0, 1000)},
      {"wrong Content-Range", {.content_range = "bytes 0-999/1000"}, 206, "bytes 0-999/1000", pattern(100, 1000)},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().set_faults(tc.faults);
    // The log still holds the previous case's request, and the count below expects exactly one.
    server().clear_requests();
    HttpRequest r = get(server().url("/bytes/1000"));
    r.range_start = 100;
    auto answer = c.fetch(r, kNoBodyLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.status, tc.status);
    // The lookup ignores case; where the server sends no Content-Range the result is nullopt,
    // which the table expects for the 200.
    EXPECT_EQ(answer->head.header("content-range"), tc.content_range);
    EXPECT_EQ(answer->body, tc.body);
    auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), "bytes=100-");
  }
}

TEST_F(HttpClientTest, HeaderIsTextOnlyWhenEveryByteIsVisibleAsciiOrTab) {
  struct Case {
    const char* escaped;
    // The server unescapes the value, so these are the bytes on the wire. Two literals in the
    // table are split before the b because b is a hex digit, and the escape in front of it would
    // swallow it.
    std::string raw;
    bool text;
  } cases[] = {
      {"plain%20text", "plain text", true},
      {"a%09b", "a\tb", true},
      {"caf%E9", "caf\xe9", false},
      {"a%7Fb", "a\x7f" "b", false},
      {"a%01b", "a\x01" "b", false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.escaped);
    auto r = c.fetch(get(server().url(fmt::format("/header?name=X-Probe&value={}", tc.escaped))), kNoBodyLimit);
    ASSERT_TRUE(r);
    const HttpHeader* raw = nullptr;
    for (const auto& h : r->head.headers)
      if (h.name == "X-Probe") raw = &h;
    ASSERT_NE(raw, nullptr);
    // The raw list keeps the value byte for byte, even where header() below declines to give it
    // out as text.
    EXPECT_EQ(raw->value, tc.raw);
    // nullopt has two meanings for a caller: the header is absent, or its value isn't text. The
    // raw lookup above has already ruled out the first.
    EXPECT_EQ(r->head.header("x-probe").has_value(), tc.text);
  }
}

// The cap is inclusive: a body of 100000 bytes passes with a cap of 100000 and fails with 99999,
// one byte short.
TEST_F(HttpClientTest, BodyCapEndsTheTransferWithItsOwnOutcome) {
  auto c = client();
  auto fits = c.fetch(get(server().url("/bytes/100000")), 100000);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, pattern(0, 100000));

  auto over = c.fetch(get(server().url("/bytes/100000")), 99999);
  ASSERT_FALSE(over);
  const auto* too_large = std::get_if<BodyTooLarge>(&over.error());
  ASSERT_NE(too_large, nullptr);
  // Reports the cap that was passed in, not the size of the body.
  EXPECT_EQ(too_large->limit, 99999u);
}

// Stopping is a choice of the caller and no error: send succeeds, and TransferEnd::stopped tells
// this apart from a transfer that ran to its end. The body handler isn't called once the head
// handler has said stop.
TEST_F(HttpClientTest, HandlersMayStopAtTheHeadOrInTheBody) {
  auto c = client();
  std::size_t pieces = 0;
  std::optional<unsigned> status;
  HttpHandlers at_head{[&](const HttpHead& h) {
                         status = h.status;
                         return Flow::stop;
                       },
                       [&](std::span<const std::byte>) {
                         ++pieces;
                         return Flow::proceed;
                       }};
  auto stopped = c.send(get(server().url("/status/404")), at_head);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->end, TransferEnd::stopped);
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(pieces, 0u);

  std::size_t received = 0;
  // The head handler may be null; the transfer then goes straight on to the body.
  HttpHandlers in_body{nullptr, [&](std::span<const std::byte> piece) {
                         received += piece.size();
                         return Flow::stop;
                       }};
  auto cut = c.send(get(server().url("/bytes/1000000")), in_body);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->end, TransferEnd::stopped);
  EXPECT_GT(received, 0u);
  // How large the first piece is depends on the transport, so the count is held between bounds
  // instead of compared with one number.
  EXPECT_LT(received, 1000000u);
}

// --- failures ----------------------------------------------------------------

TEST_F(HttpClientTest, RefusesABadUserAgent) {
  // The last entry gives its length of 3 explicitly. Without it the view would end at the NUL and
  // hold a plain "a", which is a valid agent.
  for (std::string_view agent : std::initializer_list<std::string_view>{"a\nb", "a\rb", "\x01", "a\x7f",
                                                                       std::string_view("a\0b", 3)}) {
    auto built = build_http_client(agent);
    ASSERT_FALSE(built) << agent;
    EXPECT_EQ(built.error().kind, HttpErrorKind::builder);
    // No request exists yet when a client is built, so the text has no url part, unlike the
    // builder errors of a request.
    EXPECT_EQ(built.error().display(), "builder error");
  }
  // Not all unusual bytes are refused: a tab passes, and so do the two UTF-8 bytes at the end,
  // which lie above ASCII.
  EXPECT_TRUE(build_http_client("Zembrithal\tLauncher/\xc3\xa9"));
}

// These requests fail while they are put together. The kind is builder for all of them, whether
// the URL, a header or the token is at fault, and the causes say more than the display text does.
TEST_F(HttpClientTest, RefusesRequestsThatCannotBeBuilt) {
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"ftp scheme", get("ftp://127.0.0.1/x")},
      {"file scheme", get("file:///etc/passwd")},
      {"no scheme", get("127.0.0.1/echo")},
      {"empty", get("")},
      {"header value with a line feed", [] {
         auto r = get(server().url("/echo"));
         r.headers = {{"X-A", "a\r\nX-Injected: 1"}};
         return r;
       }()},
      {"header name with a space", [] {
         auto r = get(server().url("/echo"));
         r.headers = {{"X A", "a"}};
         return r;
       }()},
      {"token with a control character", [] {
         auto r = get(server().url("/echo"));
         r.bearer_token = "a\x01";
         return r;
       }()},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.fetch(tc.request, kNoBodyLimit);
    auto e = error_of(r);
    EXPECT_EQ(e.kind, HttpErrorKind::builder);
    // The URL is quoted as it was given, even when it can't be parsed; the empty one gives
    // "builder error for url ()".
    EXPECT_EQ(e.display(), fmt::format("builder error for url ({})", tc.request.url));
    EXPECT_FALSE(e.causes.empty());
  }
  // The last three cases point at the running server, so an empty log shows that they were stopped
  // before anything was sent.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpClientTest, FollowsRedirectsWithinLimits) {
  auto c = client();
  auto followed = c.fetch(get(server().url("/redirect/3")), kNoBodyLimit);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->head.status, 200u);
  EXPECT_EQ(followed->body, "done\n");

  // The loop has no end of its own, so the client's limit has to break it. The other two targets
  // leave HTTP: a followed file address would let a server pass off a local file as its answer.
  for (const std::string path : {"/loop", "/redirect?to=ftp://127.0.0.1/x", "/redirect?to=file:///etc/passwd"}) {
    SCOPED_TRACE(path);
    auto url = server().url(path);
    auto e = error_of(c.fetch(get(url), kNoBodyLimit));
    EXPECT_EQ(e.kind, HttpErrorKind::redirect);
    // The error names the URL that was asked for, not the hop at which the redirect failed.
    EXPECT_EQ(e.display(), fmt::format("error following redirect for url ({})", url));
  }
}

// The server unescapes the target, so Location carries the raw byte. A byte above ASCII is
// followed and goes out escaped, a space arrives as a plus sign, and a control byte, DEL or tab
// makes the redirect fail.
TEST_F(HttpClientTest, ARedirectIsJudgedByItsRawLocation) {
  struct Case {
    const char* name;
    std::string location;  // percent-escapes are raw bytes
    // nullopt marks a target that must be refused; otherwise this is the path and query as the
    // server sees them.
    std::optional<std::string> followed_to;
  } cases[] = {
      {"byte above ASCII", "/echo?x=%E9", "/echo?x=%e9"},
      {"raw space", "/echo?x=a%20b", "/echo?x=a+b"},
      {"control byte", "/echo?x=%01", std::nullopt},
      {"DEL", "/echo?x=%7F", std::nullopt},
      {"tab", "/echo?x=a%09b", std::nullopt},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().clear_requests();
    const auto url = server().url(fmt::format("/redirect?to={}", tc.location));
    // Collects a status for each call of the head handler, which shows whether the redirects
    // themselves are reported too.
    std::vector<unsigned> heads;
    std::string body;
    HttpHandlers handlers{[&](const HttpHead& h) {
                            heads.push_back(h.status);
                            return Flow::proceed;
                          },
                          [&](std::span<const std::byte> piece) {
                            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                            return Flow::proceed;
                          }};
    auto r = c.send(get(url), handlers);
    if (tc.followed_to) {
      ASSERT_TRUE(r) << display_with_causes(r.error());
      // Two answers came in, the redirect and the final one, but the handler was called for the
      // final one alone.
      EXPECT_EQ(heads, std::vector<unsigned>{200});
      auto seen = testing::parse_seen_request(body);
      ASSERT_TRUE(seen) << body;
      EXPECT_EQ(seen->path, *tc.followed_to);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), fmt::format("error following redirect for url ({})", url));
      EXPECT_FALSE(r.error().causes.empty());
      EXPECT_TRUE(heads.empty());
      // The single entry is the request for /redirect; the target was not asked for.
      EXPECT_EQ(server().requests().size(), 1u);
    }
  }
}

TEST_F(HttpClientTest, FromHttpsOnlyHttpsRedirectsAreFollowed) {
  // A bare listener is enough, as no answer is expected from it. It shows even a connection on
  // which nothing was sent.
  auto plain = make_listener();
  const auto to_http = fmt::format("http://127.0.0.1:{}/echo", plain.port);
  struct Case {
    const char* name;
    HttpMethod method;
    unsigned status;
    std::string to;
    bool followed;
  } cases[] = {
      {"GET, 302 to http", HttpMethod::get, 302, to_http, false},
      {"POST, 307 to http", HttpMethod::post, 307, to_http, false},
      {"POST, 308 to http", HttpMethod::post, 308, to_http, false},
      {"POST, 307 to https", HttpMethod::post, 307, server().url("/echo"), true},
  };
  // The default limits: a followed POST goes on a connection of its own,
  // whose set-up a loaded machine can make slow.
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest r = get(server().url(fmt::format("/redirect?status={}&to={}", tc.status, tc.to)));
    r.method = tc.method;
    // 307 and 308 keep the method and the body, so following one of them to http would send this
    // password over the network unencrypted.
    if (tc.method == HttpMethod::post) r.json_body = R"({"password":"p"})";
    auto answer = c.fetch(r, kNoBodyLimit);
    if (tc.followed) {
      ASSERT_TRUE(answer) << display_with_causes(error_of(answer));
      auto seen = testing::parse_seen_request(answer->body);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->method, "POST");
      EXPECT_EQ(seen->body, *r.json_body);
    } else {
      auto e = error_of(answer);
      // As in the other redirect failures, the https URL that was asked for is named, not the http
      // target.
      EXPECT_EQ(e.display(), fmt::format("error following redirect for url ({})", r.url));
      EXPECT_FALSE(e.causes.empty());
    }
  }
  // One check at the end covers the three refused cases, because a connection made in any of them
  // would still be waiting in the queue.
  EXPECT_FALSE(plain.was_reached());
}

TEST_F(HttpClientTest, BodyHeadersGoOnlyWithTheBodyWhenARedirectTurnsAPostIntoAGet) {
  // Another host name of the same server: the test certificate names both.
  std::string elsewhere = server().url("/echo");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  struct Case {
    unsigned status;
    // 307 and 308 repeat the request as it was, while 301, 302 and 303 turn the POST into a GET
    // without a body.
    bool keeps_the_body;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    HttpRequest r = get(server().url(fmt::format("/redirect?status={}&to={}", tc.status, elsewhere)));
    r.method = HttpMethod::post;
    r.json_body = R"({"email":"a@b.c"})";
    // One header of each sort: Content-Language describes the body and has to go when the body
    // goes, whereas Accept describes the wanted answer and still makes sense on a GET.
    r.headers = {{"Accept", "application/json"}, {"Content-Language", "en"}};
    auto answer = c.fetch(r, kNoBodyLimit);
    ASSERT_TRUE(answer) << display_with_causes(error_of(answer));
    auto seen = testing::parse_seen_request(answer->body);
    ASSERT_TRUE(seen) << answer->body;
    // "localhost:" has ten characters; the port after it differs from run to run and is left out.
    // The check proves that the redirect was followed to the other name.
    EXPECT_EQ(seen->header("Host").value_or("").substr(0, 10), "localhost:");
    EXPECT_EQ(seen->method, tc.keeps_the_body ? "POST" : "GET");
    EXPECT_EQ(seen->body, tc.keeps_the_body ? *r.json_body : "");
    // A Content-Type without a body would describe something that isn't there. The client sets
    // this header itself along with json_body, so it isn't in r.headers and needs a check of its
    // own.
    EXPECT_EQ(seen->header_count("Content-Type"), tc.keeps_the_body ? 1u : 0u);
    EXPECT_EQ(seen->header_count("Content-Language"), tc.keeps_the_body ? 1u : 0u);
    if (tc.keeps_the_body) {
      EXPECT_EQ(seen->header("Content-Type"), "application/json");
    }
    EXPECT_EQ(seen->header("Accept"), "application/json") << "not a body header";
  }
}

TEST_F(HttpClientTest, TransportFailuresSayWhereTheyHappened) {
  auto c = client();
  const auto refused_url = fmt::format("https://127.0.0.1:{}/", testing::closed_port());
  auto refused = error_of(c.fetch(get(refused_url), kNoBodyLimit));
  EXPECT_EQ(refused.kind, HttpErrorKind::request);
  ASSERT_FALSE(refused.causes.empty());
  // rfind from position 0 finds a match at the start or nowhere, which makes this a prefix test.
  // The causes in the middle are left open.
  EXPECT_EQ(display_with_causes(refused).rfind(fmt::format("error sending request for url ({}): ", refused_url), 0),
            0u);
  // The last cause is the innermost one, the system's own message; 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(refused.causes.back(), "Connection refused (os error 111)");

  // The head arrives and the body breaks off after 500 of its 1000 bytes. That moves the failure
  // from the request kind, as with the refused connection above, to the body kind.
  server().set_faults({.cut_after_bytes = 500});
  auto url = server().url("/bytes/1000");
  auto cut = error_of(c.fetch(get(url), kNoBodyLimit));
  EXPECT_EQ(cut.kind, HttpErrorKind::body);
  EXPECT_EQ(cut.display(), fmt::format("request or response body error for url ({})", url));
  EXPECT_FALSE(cut.causes.empty());
}

TEST(HttpErrorText, KindUrlAndCausesJoined) {
  struct Case {
    HttpError error;
    std::string display, full;
  } cases[] = {
      {{HttpErrorKind::builder, std::nullopt, {}}, "builder error", "builder error"},
      {{HttpErrorKind::request, "https://h/a", {"operation timed out"}},
       "error sending request for url (https://h/a)",
       "error sending request for url (https://h/a): operation timed out"},
      {{HttpErrorKind::redirect, "http://h/", {"a", "b"}}, "error following redirect for url (http://h/)",
       "error following redirect for url (http://h/): a: b"},
      {{HttpErrorKind::body, "u", {}}, "request or response body error for url (u)",
       "request or response body error for url (u)"},
      {{HttpErrorKind::decode, std::nullopt, {"x"}}, "error decoding response body", "error decoding response body: x"},
      {{HttpErrorKind::upgrade, std::nullopt, {}}, "error upgrading connection", "error upgrading connection"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.error.display(), tc.display);
    EXPECT_EQ(display_with_causes(tc.error), tc.full);
  }
}

// --- certificates and proxies ----------------------------------------------

TEST_F(HttpClientTest, TrustsOnlyTheCaTheEnvironmentNames) {
  auto other = TestServer::start();  // brings a CA of its own
  ASSERT_TRUE(other) << other.error();
  struct Case {
    const char* name;
    // nullopt for the file removes the variable that SetUp has set. The folder variable needs no
    // such step, because SetUp has already unset it.
    std::optional<std::string> file, dir;
    bool trusted;
  } cases[] = {
      {"system store only", std::nullopt, std::nullopt, false},
      {"another CA", other->ca_file().string(), std::nullopt, false},
      {"test CA file", server().ca_file().string(), std::nullopt, true},
      {"test CA folder", std::nullopt, server().ca_dir().string(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env;
    if (tc.file) env.set("SSL_CERT_FILE", *tc.file);
    else env.unset("SSL_CERT_FILE");
    if (tc.dir) env.set("SSL_CERT_DIR", *tc.dir);
    // The client is built in the loop, after the variables are in place, so that it works with the
    // CA settings of its own case.
    auto r = client().fetch(get(server().url("/status/200")), kNoBodyLimit);
    if (tc.trusted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->head.status, 200u);
    } else {
      auto e = error_of(r);
      EXPECT_EQ(e.kind, HttpErrorKind::request);
      ASSERT_FALSE(e.causes.empty());
      // A connection that was refused would give the same kind, so the cause has to mention the
      // certificate before the case counts as a failure of trust.
      EXPECT_NE(e.causes.front().find("certificate"), std::string::npos) << e.causes.front();
    }
  }
}

// A system bundle of some hundred certificates takes tens of milliseconds
// to read: a client reads its CA file once, not for each of the connections
// it holds at once, as the engine's downloads do.
TEST_F(HttpClientTest, ReadsTheCaFileOnceForAllItsConnections) {
  const auto dir = testing::make_temp_dir("ca-once");
  const auto ca = dir / "ca.pem";
  // The client gets a copy of its own to read, so that opening the server's original file can't
  // disturb the count.
  std::filesystem::copy_file(server().ca_file(), ca);
  env_.set("SSL_CERT_FILE", ca.string());
  // The watch starts before the client is built, so an open during construction counts towards the
  // single one expected at the end.
  auto opens = testing::OpenGate::watch(ca, 0);
  ASSERT_TRUE(opens) << opens.error();
  auto c = client();
  // Each transfer is held on its connection by a stalled body until the
  // cancel, so that the next one needs another.
  server().set_faults({.stall_after_bytes = 10});
  constexpr std::size_t kAtOnce = 4;
  std::atomic<bool> cancel{false};
  std::vector<std::thread> transfers;
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    transfers.emplace_back([&] {
      HttpRequest r = get(server().url("/bytes/1000"));
      // The request holds the address of cancel, which therefore has to outlive the transfers; the
      // joins below see to that.
      r.cancel_flags = {&cancel};
      auto answer = c.fetch(r, kNoBodyLimit);
      EXPECT_FALSE(answer);
    });
    // Waits until the server has logged this transfer before the next one starts. The stalled body
    // then keeps its connection busy, so the transfers hold four connections at the same time.
    const bool arrived = testing::eventually([&] { return server().requests().size() == i + 1; });
    EXPECT_TRUE(arrived) << "transfer " << i;
    // Leaves the loop instead of the test: the threads started so far still have to be cancelled
    // and joined, since destroying a joinable std::thread ends the program.
    if (!arrived) break;
  }
  cancel = true;
  for (auto& t : transfers) t.join();
  EXPECT_EQ((*opens)->opens(), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironment) {
  auto proxy = testing::TestProxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  // A client reaches an https server through a proxy by asking for a CONNECT tunnel, so the
  // proxy's log shows host and port but no path.
  const auto tunnel = fmt::format("CONNECT 127.0.0.1:{}", server().port());
  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  } cases[] = {
      {"https_proxy", std::nullopt, true},
      {"bypassed by no_proxy", "127.0.0.1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env;
    env.set("https_proxy", proxy->url());
    if (tc.no_proxy) env.set("no_proxy", *tc.no_proxy);
    // The proxy and its log are shared by both cases, so the expected entries are counted from
    // this point.
    const auto before = proxy->log().size();
    auto r = client().fetch(get(server().url("/echo")), kNoBodyLimit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.status, 200u);  // the origin's head, not the proxy's
    EXPECT_EQ(r->head.header("Content-Type"), "application/json");
    auto log = proxy->log();
    if (tc.through_proxy) {
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_EQ(log.back(), tunnel);
    } else {
      EXPECT_EQ(log.size(), before);
    }
  }
}

// --- connections ----------------------------------------------------------------

TEST_F(HttpClientTest, KeepsAndReusesConnectionsAcrossCopies) {
  // A copy shares its connections with the client it was made from: the first fetch opens one, and
  // the other two, one of them through the copy, open none.
  auto c = client();
  auto copy = c;
  auto first = c.fetch(get(server().url("/echo")), kNoBodyLimit);
  auto second = c.fetch(get(server().url("/echo")), kNoBodyLimit);
  auto third = copy.fetch(get(server().url("/bytes/10")), kNoBodyLimit);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->connections_opened, 1u);
  EXPECT_EQ(second->connections_opened, 0u);
  EXPECT_EQ(third->connections_opened, 0u);
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 3u);
  // peer_port is the client's port as the server sees it. The same port in all three requests
  // means the same TCP connection, which confirms the client's own counts from the other side.
  EXPECT_EQ(seen[0].peer_port, seen[1].peer_port);
  EXPECT_EQ(seen[1].peer_port, seen[2].peer_port);
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  // Walking the folder opens a descriptor of its own, which is counted as well. This adds the same
  // to each result, so two results can still be compared.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// Closing the idle connections, from any copy, lets go of what they held
// open; the next request opens a connection anew.
TEST_F(HttpClientTest, ClosingTheIdleConnectionsLetsTheirDescriptorsGo) {
  auto c = client();
  const auto copy = c;
  // Taken when the client and its copy exist, so that descriptors they hold from the start aren't
  // mistaken for those of a connection.
  const std::size_t before = open_descriptors();
  auto first = c.fetch(get(server().url("/echo")), kNoBodyLimit);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connections_opened, 1u);
  EXPECT_GT(open_descriptors(), before) << "a kept connection";
  copy.close_idle_connections();
  // At most as many as before, since closing may also release something that was already open at
  // the first count.
  EXPECT_LE(open_descriptors(), before);
  auto second = c.fetch(get(server().url("/echo")), kNoBodyLimit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connections_opened, 1u);
}

// Network sockets of this process that a started program would inherit
// (libcurl's internal wake-up pairs are local and closed at every spawn).
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st {};
    // fstat fails for a number that isn't in use, so gaps are skipped along with files and pipes.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    int domain = 0;
    socklen_t len = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    if (domain != AF_INET && domain != AF_INET6) continue;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  return found;
}

TEST_F(HttpClientTest, AKeptConnectionIsClosedOnExec) {
  // Taken before the client exists, so that sockets already present in the process don't count
  // against it.
  const auto before = inheritable_sockets();
  auto c = client();
  auto answer = c.fetch(get(server().url("/echo")), kNoBodyLimit);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->connections_opened, 1u);
  // The client still keeps the connection opened above. Without close-on-exec its descriptor would
  // be one more entry here.
  EXPECT_EQ(inheritable_sockets(), before);
}

TEST_F(HttpClientTest, APostIsSentOnceEvenWhenItsConnectionDies) {
  auto c = client();
  auto warm = c.fetch(get(server().url("/echo")), kNoBodyLimit);  // leaves a kept connection
  ASSERT_TRUE(warm);
  auto kept = testing::parse_seen_request(warm->body);
  ASSERT_TRUE(kept);
  // The fault is confined to paths under /status/: the server takes the request and closes the
  // connection without a word.
  server().set_faults({.paths = {"/status/"}, .close_without_answer = true});
  // Drops the warm-up request from the log, which then holds nothing but the attempts to send the
  // POST.
  server().clear_requests();
  HttpRequest r = get(server().url("/status/200"));
  r.method = HttpMethod::post;
  r.json_body = R"({"order":1})";
  auto e = error_of(c.fetch(r, kNoBodyLimit));
  EXPECT_EQ(e.kind, HttpErrorKind::request);
  auto seen = server().requests();
  // A missing answer doesn't tell whether the server acted on the request, so sending a POST again
  // could carry out the same order twice. A second entry would mean that this had happened.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, *r.json_body);
  // The port differs from that of the warm-up, so the POST went out on a new connection. A kept
  // one may have been closed by the server in the meantime, which would leave the fate of the POST
  // unclear.
  EXPECT_NE(seen[0].peer_port, kept->peer_port);
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  auto c = client();
  constexpr int kThreads = 8;
  // Sized beforehand, so that each thread writes to its own element and the vector never moves; no
  // lock is needed.
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto copy = c;
      for (int round = 0; round < 3; ++round) {
        // The length depends on the thread: thread 3 asks for 50003 bytes. An answer that went to
        // the wrong thread would be caught by its size.
        auto r = copy.fetch(get(server().url(fmt::format("/bytes/{}", 50000 + i))), kNoBodyLimit);
        bodies[i] = r ? r->body : std::string("failed");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], pattern(0, 50000 + i)) << i;
}

// --- time limits (short test values) --------------------------------------------

TEST_F(HttpClientTest, ConnectTimeoutCoversTcpAndTls) {
  // The two cases wait in different phases. The first gets no answer to its TCP connect; the
  // second has its TCP connection and waits for the peer's part of the TLS handshake. One connect
  // timeout has to end both.
  auto full = make_full_listener();
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"unanswered connect", fmt::format("http://127.0.0.1:{}/", full.port)},
      {"TLS peer that never speaks", fmt::format("https://127.0.0.1:{}/", server().hang_port())},
  };
  // The read timeout, which would end the wait otherwise, is the default.
  auto c = client({.connect_timeout = 500ms});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto start = Clock::now();
    auto e = error_of(c.fetch(get(tc.url), kNoBodyLimit));
    const auto took = Clock::now() - start;
    EXPECT_EQ(e.kind, HttpErrorKind::request);
    EXPECT_FALSE(e.causes.empty());
    // The lower bound rules out a failure that came at once for some other reason; it lies 50 ms
    // under the limit to allow for timer inaccuracy.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, kLimitMissed);
  }
}

TEST_F(HttpClientTest, ReadTimeoutWhileWaitingForTheHead) {
  // The head would come after 30 s, so an end before kLimitMissed, 15 s, is the work of the 1 s
  // limit.
  server().set_faults({.head_delay_ms = 30000});
  auto c = client({.connect_timeout = 5s, .read_timeout = 1s});
  const auto url = server().url("/echo");
  const auto start = Clock::now();
  auto e = error_of(c.fetch(get(url), kNoBodyLimit));
  const auto took = Clock::now() - start;
  // The head was still outstanding, so the timeout counts as a failure of the request; one during
  // the body has another text, as the stalled body test shows.
  EXPECT_EQ(display_with_causes(e), fmt::format("error sending request for url ({}): operation timed out", url));
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, kLimitMissed);
}

// The time until the final head is one budget that neither a 103 answer nor a redirect renews.
// With 103 answers 200 ms apart, a limit of 1 s that began again at each of them would not run out
// before the head came at 30 s.
TEST_F(HttpClientTest, InterimAnswersAndRedirectsShareTheHeadBudget) {
  struct Case {
    const char* name;
    Faults faults;
    std::string path;
    bool in_time;
  } cases[] = {
      // The budget is long beside the half second, so that only the interim
      // answers could end the wait early.
      {"103 answers, then the head", {.head_delay_ms = 500, .interim_every_ms = 100}, "/echo", true},
      {"a 103 answer every 200 ms", {.head_delay_ms = 30000, .interim_every_ms = 200}, "/echo", false},
      {"redirects of 400 ms each", {.head_delay_ms = 400}, "/redirect/3", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().set_faults(tc.faults);
    // The case that must succeed gets the default budget, the others 1 s. /redirect/3 takes four
    // answers of 400 ms, 1.6 s in all: any one of them fits into 1 s, but together they don't.
    auto c = client({.connect_timeout = 5s, .read_timeout = tc.in_time ? HttpClientOptions{}.read_timeout : 1s});
    const auto url = server().url(tc.path);
    const auto start = Clock::now();
    auto r = c.fetch(get(url), kNoBodyLimit);
    const auto took = Clock::now() - start;
    if (tc.in_time) {
      ASSERT_TRUE(r) << display_with_causes(error_of(r));
      EXPECT_EQ(r->head.status, 200u);
      EXPECT_TRUE(testing::parse_seen_request(r->body));
    } else {
      // Before the head that comes at 30 s, or after four hops of 400 ms.
      EXPECT_EQ(display_with_causes(error_of(r)),
                fmt::format("error sending request for url ({}): operation timed out", url));
      EXPECT_GE(took, 950ms);
      EXPECT_LT(took, kLimitMissed);
    }
  }
}

TEST_F(HttpClientTest, ReadTimeoutWhileTheBodyStalls) {
  server().set_faults({.stall_after_bytes = 100});
  auto c = client({.connect_timeout = 5s, .read_timeout = 1s});
  const auto url = server().url("/bytes/1000");
  std::size_t received = 0;
  // The wait is measured from the last piece, not from the start, because during the body the read
  // timeout runs anew from each piece received.
  Clock::time_point last_piece{};
  HttpHandlers handlers{nullptr, [&](std::span<const std::byte> piece) {
                          received += piece.size();
                          last_piece = Clock::now();
                          return Flow::proceed;
                        }};
  auto r = c.send(get(url), handlers);
  ASSERT_FALSE(r);
  const auto after_last = Clock::now() - last_piece;
  // The bytes before the stall reached the handler although the transfer failed, so a caller must
  // be ready to hold part of a body when send returns an error.
  EXPECT_EQ(received, 100u);
  EXPECT_EQ(display_with_causes(r.error()),
            fmt::format("request or response body error for url ({}): operation timed out", url));
  EXPECT_GE(after_last, 950ms);
  EXPECT_LT(after_last, kLimitMissed);
}

TEST_F(HttpClientTest, ADripFasterThanTheReadTimeoutNeverTimesOut) {
  // Seventeen pieces 200 ms apart: the whole answer takes longer than the
  // read timeout, each wait for a piece a fifteenth of it, so that a server
  // held up for a while still keeps within it.
  server().set_faults({.drip_ms = 200, .drip_bytes = 100});
  auto c = client({.connect_timeout = 5s, .read_timeout = 3s});
  const auto start = Clock::now();
  auto r = c.fetch(get(server().url("/bytes/1700")), kNoBodyLimit);
  ASSERT_TRUE(r) << display_with_causes(error_of(r));
  // Seventeen pieces have sixteen gaps between them, and 16 * 200 ms = 3.2 s. This makes sure that
  // the transfer outlasted the 3 s timeout; a faster one would prove nothing.
  EXPECT_GT(Clock::now() - start, 3s);
  EXPECT_EQ(r->body, pattern(0, 1700));
}

// --- cancellation -------------------------------------------------------------------

TEST_F(HttpClientTest, CancelEndsTheTransferQuicklyInEveryPhase) {
  struct Case {
    const char* name;
    Faults faults;
    std::string url;
  } cases[] = {
      {"waiting for the head", {.head_delay_ms = 60000}, server().url("/echo")},
      {"stalled body", {.stall_after_bytes = 10}, server().url("/bytes/1000")},
      {"hung TLS handshake", {}, fmt::format("https://127.0.0.1:{}/", server().hang_port())},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().set_faults(tc.faults);
    std::atomic<bool> cancel{false};
    Clock::time_point set_at{};
    std::thread canceller([&] {
      // Gives the transfer time to get into the phase that the case is named after before the flag
      // is set.
      std::this_thread::sleep_for(300ms);
      // Written before the flag is set and read after the join, so this plain variable needs no
      // lock.
      set_at = Clock::now();
      cancel = true;
    });
    HttpRequest r = get(tc.url);
    r.cancel_flags = {&cancel};
    auto outcome = c.fetch(r, kNoBodyLimit);
    const auto returned = Clock::now();
    // Comes before the assertions, since a failed ASSERT leaves the test and destroying a thread
    // that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome.error()));
    // The delayed head would take 60 s and the default read timeout 30 s, so a return within 15 s
    // of setting the flag is due to the cancel.
    EXPECT_LT(returned - set_at, kLimitMissed);
  }
}

TEST_F(HttpClientTest, ATaskCancelFlagEndsAStalledTransfer) {
  server().set_faults({.stall_after_bytes = 10});
  CancelFlag flag;
  Clock::time_point set_at{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    set_at = Clock::now();
    flag.set();
  });
  HttpRequest r = get(server().url("/bytes/1000"));
  // flag.get() fits the same list as the addresses of plain atomics in the other tests, so both
  // kinds of flag go through one mechanism.
  r.cancel_flags = {flag.get()};
  auto outcome = client().fetch(r, kNoBodyLimit);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome.error()));
  EXPECT_LT(returned - set_at, kLimitMissed);
}

TEST_F(HttpClientTest, AFlagSetBeforehandSendsNothing) {
  std::atomic<bool> unset{false};
  std::atomic<bool> set{true};
  HttpRequest r = get(server().url("/echo"));
  // The set flag comes second, so a client that looked at the first entry alone would send the
  // request.
  r.cancel_flags = {&unset, &set};
  auto outcome = client().send(r, {});
  ASSERT_TRUE(outcome);
  // send reports a cancel as a way for the transfer to end, inside a successful result, whereas
  // fetch turns it into the error Cancelled.
  EXPECT_EQ(outcome->end, TransferEnd::cancelled);
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace zb::common
