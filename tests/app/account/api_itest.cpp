// The account-service client against the fake account service: the joined
// URL, the headers and body that go out, and every kind of outcome with its
// code, message and status.
#include "app/account/api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/service_records.hpp"
#include "app/core/install_id.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using common::HttpMethod;
using namespace std::chrono_literals;

// Smallest sign-in answer the tests decode, matching AuthResult{"t", "r", {"1", "e"}}. Its length
// also fixes an expected error column further down, so an edit here must keep it valid JSON on one
// line.
constexpr std::string_view kAuthBody = R"({"access_token":"t","refresh_token":"r","account":{"id":"1","email":"e"}})";

// A canned answer of the fake service.
struct Canned {
  int status = 200;
  std::optional<std::string> body;  // none: an empty body
  // Varied in some rows to show that the outcome does not depend on it.
  std::string content_type = "application/json";
};

// The server and both clients live for the whole suite, while the canned answers, fault switches
// and request log are put back before each test. The tests therefore share one service and must
// not run at the same time against it.
class AccountServiceApi : public ::testing::Test {
 protected:
  // Order matters: the server must be up before trusting_client can be given it, and the quick
  // client comes last. ASSERT leaves the function at the first failure, so later members then stay
  // empty.
  static void SetUpTestSuite() {
    auto started = testing::TestServer::start(zb::testing::source_dir() / "testing" / "account_service.py");
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    auto client = testing::trusting_client(*server_);
    ASSERT_TRUE(client) << client.error();
    client_.emplace(*client);
    // Built after trusting_client, so it trusts the test CA as well.
    auto quick = common::build_http_client("ZembrithalLauncher/test", {500ms, 500ms});
    ASSERT_TRUE(quick);
    quick_client_.emplace(*quick);
  }
  // Releases in the reverse order of creation, clients before the server they talk to. Without it
  // the static members would live on until the program's static destruction.
  static void TearDownTestSuite() {
    quick_client_.reset();
    client_.reset();
    server_.reset();
  }

  // Wipes what the previous test left, so the tests pass in whatever order they run. fs::remove
  // only returns false when the file is missing, so a test that never called can() causes no error
  // here.
  void SetUp() override {
    server_->clear_faults();
    server_->clear_requests();
    fs::remove(answers_file());
  }

  static fs::path answers_file() { return server_->state_dir() / "answers.json"; }

  // Replaces the canned answers in one step.
  static void can(const std::vector<std::pair<std::string, Canned>>& answers) {
    // Starts from an empty object on each call, so paths canned by an earlier call are gone
    // afterwards rather than merged.
    json::Value all = json::Value::object();
    for (const auto& [path, canned] : answers) {
      json::Value one = json::Value::object({{"status", canned.status}, {"content_type", canned.content_type}});
      // No body and an empty string are written alike, as "".
      one.set("body", canned.body.value_or(""));
      all.set(path, std::move(one));
    }
    // Written beside the target so that the rename stays within one file system, where it replaces
    // the old file in one step. A reader sees either the old answers or the new ones, not a
    // half-written file.
    const fs::path temp = answers_file().string() + ".new";
    zb::testing::write_file(temp, json::write_compact(all));
    fs::rename(temp, answers_file());
  }

  // For base URLs that api_new is expected to accept; refused ones are tested by calling api_new
  // directly. EXPECT is used since ASSERT cannot return from a function with a result.
  static Api api(std::string_view base) {
    auto made = api_new(base, *client_);
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  // The base is given without its final slash, the form api_new has to complete.
  static Api service() { return api(server_->url("/api/v1")); }

  // Counts requests since the log was last cleared, so a test that sends several must clear it
  // before each. With none seen it returns a blank record, which lets the caller's own checks fail
  // instead of calling front() on an empty vector.
  static testing::SeenRequest only_request() {
    auto seen = server_->requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? testing::SeenRequest{} : seen.front();
  }


  static inline std::optional<testing::TestServer> server_;
  static inline std::optional<common::HttpClient> client_;
  // Both of its limits are 500 ms, short enough for the time limit test to run into them quickly.
  static inline std::optional<common::HttpClient> quick_client_;
};

// Posts without a token and decodes as AuthResult. The relative path given here, "auth/login", is
// also what the decoding errors quote.
zb::Result<AuthResult, ApiError> login(const Api& api, const std::optional<json::Value>& body = std::nullopt) {
  return api_request<AuthResult>(api, HttpMethod::post, "auth/login", std::nullopt, body, deserialize_auth_result);
}

// Expected error without a status. It also applies where an answer did arrive, with 200 or 401 for
// instance, but its body could not be decoded or broke off.
ApiError network(std::string message) { return new_api_error("network", std::move(message)); }
ApiError with_status(std::string code, std::string message, std::uint16_t status) {
  return ApiError{std::move(code), std::move(message), status};
}

// The slash is added before the URL is parsed, which the error rows show: an empty text is
// reported as "API URL /", and "api/v1" as "API URL api/v1/". A base that already has the slash
// does not get a second one.
TEST_F(AccountServiceApi, BaseUrlAlwaysEndsInASlash) {
  struct Row {
    std::string text;
    zb::Result<std::string, std::string> want;  // the base URL, or the message
  };
  // The third row shows normalising: the host is lowered and 443, the default port of https, is
  // dropped. Port 99999 is refused because ports end at 65535.
  const std::vector<Row> rows = {
      {"https://accounts.example/api/v1", "https://accounts.example/api/v1/"},
      {"https://accounts.example/api/v1/", "https://accounts.example/api/v1/"},
      {"https://ACCOUNTS.example:443/api/v1", "https://accounts.example/api/v1/"},
      {"", std::unexpected("API URL /: relative URL without a base")},
      {"api/v1", std::unexpected("API URL api/v1/: relative URL without a base")},
      {"https://accounts.example:99999/api",
       std::unexpected("API URL https://accounts.example:99999/api/: invalid port number")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto made = api_new(row.text, *client_);
    // Must be an ASSERT: below, both sides are read as value or as error according to made alone,
    // which is valid only if they agree.
    ASSERT_EQ(made.has_value(), row.want.has_value());
    if (made) {
      EXPECT_EQ(made->base_url.href(), *row.want);
    } else {
      EXPECT_EQ(made.error(), network(row.want.error()));
    }
  }
}

// Standard URL joining replaces whatever follows the last slash of the base. Without the added
// slash, "/api/v1" joined with "auth/login" would give "/api/auth/login" and lose "v1".
TEST_F(AccountServiceApi, PathsJoinBelowTheBaseWithOrWithoutItsSlash) {
  can({{"/api/v1/auth/login", {200, std::string(kAuthBody)}}});
  const AuthResult want{"t", "r", {"1", "e"}};
  for (const std::string& base : {server_->url("/api/v1"), server_->url("/api/v1/")}) {
    SCOPED_TRACE(base);
    // Needed in each round, as only_request expects exactly one entry.
    server_->clear_requests();
    EXPECT_EQ(login(api(base)), want);
    EXPECT_EQ(only_request().path, "/api/v1/auth/login");
  }

  server_->clear_requests();
  // No answer is canned for this path, so the service replies with its own 404. That also shows a
  // relative path of several segments being kept whole.
  auto release = api_request<Release>(service(), HttpMethod::get, "releases/beta/latest", std::nullopt,
                                      std::nullopt, deserialize_release);
  EXPECT_EQ(release.error().status, 404);  // the service's own envelope
  EXPECT_EQ(release.error().code, "not_found");
  EXPECT_EQ(only_request().path, "/api/v1/releases/beta/latest");
}

TEST_F(AccountServiceApi, HeadersAndBodyThatGoOut) {
  // A closed list: a header the HTTP library adds by itself fails the test, as the loop at the end
  // checks each name seen against it. Names are compared by exact spelling.
  const std::set<std::string> allowed = {"Host", "User-Agent", "Accept", "Authorization", "Content-Type",
                                         "Content-Length"};
  // In the optional fields, none means the header must be absent, which differs from an empty
  // text: the bearer "" still gives the header "Bearer ".
  struct Row {
    std::string name;
    HttpMethod method;
    std::optional<std::string> bearer;
    std::optional<json::Value> body;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string sent_body;
  };
  // Keys are deliberately out of order to pin the sorted output. They sort by byte, capitals
  // first, so "Alpha" comes before "alpha" and then "zeta"; the nested object is sorted too, "a"
  // before "b".
  const json::Value body = json::Value::object(
      {{"zeta", 1}, {"Alpha", true}, {"alpha", json::Value::object({{"b", 2}, {"a", nullptr}})}});
  const std::vector<Row> rows = {
      {"sign-in", HttpMethod::post, std::nullopt, body, std::nullopt, "application/json",
       R"({"Alpha":true,"alpha":{"a":null,"b":2},"zeta":1})"},
      {"sign-out", HttpMethod::post, "access-1", std::nullopt, "Bearer access-1", std::nullopt, ""},
      {"latest release", HttpMethod::get, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"token and body", HttpMethod::post, "a b", json::Value::object(), "Bearer a b", "application/json", "{}"},
      // An empty token still goes out.
      {"empty token", HttpMethod::post, "", std::nullopt, "Bearer ", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_->clear_requests();
    // The outcome is dropped on purpose: nothing is canned for "auth/x", and only what reached the
    // server counts here.
    static_cast<void>(api_request_value(service(), row.method, "auth/x", row.bearer, row.body));
    const auto seen = only_request();
    EXPECT_EQ(seen.method, row.method == HttpMethod::get ? "GET" : "POST");
    EXPECT_EQ(seen.header_count("Accept"), 1u);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // The count catches a header sent twice, which comparing a single value could miss.
    EXPECT_EQ(seen.header_count("Authorization"), row.authorization ? 1u : 0u);
    EXPECT_EQ(seen.header("Authorization"), row.authorization);
    EXPECT_EQ(seen.header("Content-Type"), row.content_type);
    EXPECT_EQ(seen.body, row.sent_body);
    for (const auto& [name, value] : seen.headers) EXPECT_TRUE(allowed.contains(name)) << name << ": " << value;
  }
}

// Covers the forms a success may take: 200, 201 and 204, records as objects or arrays, an empty
// body, and plain JSON values.
TEST_F(AccountServiceApi, SuccessfulAnswersDecodeAsTheAnswerType) {
  can({
      {"/api/v1/auth/login", {200, std::string(kAuthBody), "text/html; charset=latin1"}},
      {"/api/v1/releases/live/latest",
       {200, R"(["live","1.4.0","https://cdn.example/live/1.4.0/manifest.json","2024-05-01T10:00:00Z"])"}},
      {"/api/v1/launch-tokens", {201, R"({"token":"launch-1","expires_in":60})"}},
      {"/api/v1/auth/logout", {200, std::nullopt}},
      {"/api/v1/auth/oauth/signup/preview", {204, R"({"provider":"steam"})"}},
      {"/api/v1/value", {200, " [1, {\"a\": \"\xC3\xA9\"}] \n"}},
  });
  // The Content-Type is never looked at.
  EXPECT_EQ(login(service()), (AuthResult{"t", "r", {"1", "e"}}));
  // The record arrives as an array, whose elements fill the fields by position: channel text
  // first, then version, manifest URL and time.
  EXPECT_EQ(api_request<Release>(service(), HttpMethod::get, "releases/live/latest", std::nullopt, std::nullopt,
                                 deserialize_release),
            (Release{"live", "1.4.0", "https://cdn.example/live/1.4.0/manifest.json", "2024-05-01T10:00:00Z"}));
  // A 201 counts as success as well, and the extra member "expires_in" is ignored.
  EXPECT_EQ(api_request<LaunchToken>(service(), HttpMethod::post, "launch-tokens", "access-1", std::nullopt,
                                     deserialize_launch_token),
            LaunchToken{"launch-1"});
  // An empty body with status 200 reads as JSON null, which is what a default json::Value compares
  // equal to.
  EXPECT_EQ(api_request_value(service(), HttpMethod::post, "auth/logout", "access-1", std::nullopt), json::Value());
  // A 204 is null whatever the record would need.
  EXPECT_EQ(api_request_value(service(), HttpMethod::post, "auth/oauth/signup/preview", std::nullopt, std::nullopt),
            json::Value());
  // White space around the value is accepted, and the two bytes C3 A9 come through unchanged as
  // one UTF-8 character.
  EXPECT_EQ(api_request_value(service(), HttpMethod::get, "value", std::nullopt, std::nullopt),
            json::Value::array({1, json::Value::object({{"a", "\xC3\xA9"}})}));
}

// The rows pin an order of precedence. A body that breaks off gives a network error whatever the
// status; a complete failure answer gives its envelope's code and message if it has one, else
// "http_error" with a text built from the status; a 2xx that does not decode is a network error
// without status.
TEST_F(AccountServiceApi, EveryAnsweredFailureHasItsCodeMessageAndStatus) {
  const std::string url = server_->url("/api/v1/auth/login");
  // The same text serves both cut-off rows, although one answer is a 401 and the other a 200.
  const std::string cut = fmt::format("request or response body error for url ({})", url);
  // An empty body is treated as the text null, so the error points at column 4, the end of that
  // word.
  const std::string null_record =
      "unexpected response from auth/login: invalid type: null, expected struct AuthResult at line 1 column 4";
  struct Row {
    std::string name;
    Canned answer;
    std::string faults;  // JSON object of fault switches, or empty
    bool any_value;      // decoded as any JSON value, else as AuthResult
    ApiError want;
  };
  // Columns count from 1. In "null x" the stray x is the 6th character; a missing field is
  // reported at the closing brace, column 2 for "{}" and 40 for the envelope sent with 200. In
  // "errors", keys are taken in byte order and the first string in an array wins: "email" precedes
  // "password", 5 is skipped, and "y" is the message. With "a", "y" and "z", "a" is no array and
  // "y" holds no string, so the empty string under "z" is used. The escaped key starts with byte
  // C3 and so sorts after "z".
  const std::vector<Row> rows = {
      // 2xx that does not decode
      {"empty body as a record", {200, std::nullopt}, "", false, network(null_record)},
      {"204 as a record", {204, std::nullopt}, "", false, network(null_record)},
      {"empty object", {200, "{}"}, "", false,
       network("unexpected response from auth/login: missing field `access_token` at line 1 column 2")},
      {"trailing text", {200, "null x"}, "", true,
       network("unexpected response from auth/login: trailing characters at line 1 column 6")},
      {"trailing text after a record", {200, std::string(kAuthBody) + ";"}, "", false,
       network(fmt::format("unexpected response from auth/login: trailing characters at line 1 column {}",
                           kAuthBody.size() + 1))},
      {"an envelope with status 200", {200, R"({"message":"m","code":"unauthenticated"})"}, "", false,
       network("unexpected response from auth/login: missing field `access_token` at line 1 column 40")},
      {"not JSON", {200, "<html>"}, "", true,
       network("unexpected response from auth/login: expected value at line 1 column 1")},
      // envelopes
      {"envelope", {401, R"({"message": "m", "code": "unauthenticated"})"}, "", false,
       with_status("unauthenticated", "m", 401)},
      {"envelope in array form", {409, R"(["Taken.", "identity_taken", null])"}, "", false,
       with_status("identity_taken", "Taken.", 409)},
      {"first string of the first array by key",
       {422, R"({"message":"m","code":"invalid","errors":{"password":["x"],"email":[5,"y"]}})"}, "", false,
       with_status("invalid", "y", 422)},
      {"no string in any array", {422, R"({"message":"m","code":"invalid","errors":{"email":[],"name":"z"}})"}, "",
       false, with_status("invalid", "m", 422)},
      {"an empty string is a message",
       {422, R"({"message":"m","code":"invalid","errors":{"z":[""],"y":[1,null,{}],"a":"x"}})"}, "", false,
       with_status("invalid", "", 422)},
      {"errors not an object", {422, R"({"message":"m","code":"invalid","errors":[["x"]]})"}, "", false,
       with_status("invalid", "m", 422)},
      {"escaped keys sort as bytes",
       {422, R"({"message":"m","code":"invalid","errors":{"\u00e9":["accent"],"z":["zed"]}})"}, "", false,
       with_status("invalid", "zed", 422)},
      // no envelope
      {"code without message", {400, R"({"code":"email_in_use"})"}, "", false,
       with_status("http_error", "The account service answered HTTP 400 Bad Request.", 400)},
      {"message not a string", {403, R"({"message":1,"code":"c"})"}, "", false,
       with_status("http_error", "The account service answered HTTP 403 Forbidden.", 403)},
      {"envelope with trailing text", {401, R"({"message":"m","code":"c"} x)"}, "", false,
       with_status("http_error", "The account service answered HTTP 401 Unauthorized.", 401)},
      {"empty error body", {503, std::nullopt}, "", false,
       with_status("http_error", "The account service answered HTTP 503 Service Unavailable.", 503)},
      {"HTML page", {500, "<html><body>Internal Server Error</body></html>", "text/html"}, "", false,
       with_status("http_error", "The account service answered HTTP 500 Internal Server Error.", 500)},
      {"status without a phrase", {599, "oops"}, "", false,
       with_status("http_error", "The account service answered HTTP 599 <unknown status code>.", 599)},
      {"the server's own phrase is not used", {500, "x"}, R"({"status_line":"HTTP/1.1 500 All Fine"})", false,
       with_status("http_error", "The account service answered HTTP 500 Internal Server Error.", 500)},
      {"a redirect without Location", {302, std::nullopt}, "", false,
       with_status("http_error", "The account service answered HTTP 302 Found.", 302)},
      // a body that breaks off wins over the status
      {"error body cut off", {401, R"({"message":"m","code":"unauthenticated"})"}, R"({"cut_after_bytes":5})",
       false, network(cut)},
      {"answer cut off", {200, std::string(kAuthBody)}, R"({"cut_after_bytes":10})", false, network(cut)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    can({{"/api/v1/auth/login", row.answer}});
    // Faults stay switched on between rounds, so a row without any must clear them or it would
    // inherit the previous row's.
    if (row.faults.empty()) {
      server_->clear_faults();
    } else {
      server_->set_faults_json(row.faults);
    }
    // Decoding as any value shows that text which is not valid JSON fails by itself, with no
    // record type involved.
    if (row.any_value) {
      auto got = api_request_value(service(), HttpMethod::post, "auth/login", std::nullopt, std::nullopt);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.want);
    } else {
      auto got = login(service());
      ASSERT_FALSE(got);
      // Compares the whole error, so a status that should be absent fails the row just as a wrong
      // code or message does.
      EXPECT_EQ(got.error(), row.want);
    }
  }
}

// Covers calls that fail before an answer arrives: connection refused, a request that cannot be
// built, and a URL that cannot be joined.
TEST_F(AccountServiceApi, TransferFailuresCarryNoStatus) {
  const int port = testing::closed_port();
  const std::string refused_url = fmt::format("https://127.0.0.1:{}/api/v1/auth/login", port);
  auto refused = login(api(fmt::format("https://127.0.0.1:{}/api/v1", port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_EQ(refused.error().status, std::nullopt);
  // Only the start is compared; what follows the colon is the detail of the particular failure.
  EXPECT_TRUE(refused.error().message.starts_with(
      fmt::format("download failed: error sending request for url ({}): ", refused_url)))
      << refused.error().message;

  // Refused before anything is sent.
  auto bad_token = api_request_value(service(), HttpMethod::post, "auth/logout", "a\nb", std::nullopt);
  // A line break is not allowed in a header value, so this token makes building the request fail.
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().status, std::nullopt);
  EXPECT_TRUE(bad_token.error().message.starts_with(
      fmt::format("download failed: builder error for url ({}): ", server_->url("/api/v1/auth/logout"))))
      << bad_token.error().message;

  // Aimed at the running server's own port, so that a request going out in spite of the scheme
  // could show up in its log.
  auto not_https = login(api(fmt::format("ftp://127.0.0.1:{}/api/v1", server_->port())));
  ASSERT_FALSE(not_https);
  EXPECT_EQ(not_https.error().code, "network");
  EXPECT_TRUE(not_https.error().message.starts_with("download failed: builder error for url (ftp://"))
      << not_https.error().message;

  // A mailto URL parses, so api_new accepts it, but it has no hierarchical path to join to. The
  // error comes from the join and therefore starts with the path, not with "download failed".
  auto unjoinable = login(api("mailto:accounts@example.com"));
  EXPECT_EQ(unjoinable.error(), network("auth/login: relative URL with a cannot-be-a-base base"));
  // The path is itself an absolute URL with an unclosed IPv6 bracket, so parsing fails and the
  // message quotes the path alone.
  auto bad_path = api_request_value(service(), HttpMethod::get, "https://[::1/x", std::nullopt, std::nullopt);
  EXPECT_EQ(bad_path.error(), network("https://[::1/x: invalid IPv6 address"));
  // Looks back over the whole test: the log was cleared in SetUp, and none of the calls above may
  // have reached the service.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AccountServiceApi, TimeLimitsEndCallsWithoutStatus) {
  // The fixture's api() is tied to the ordinary client, so this builds the same thing on the one
  // with 500 ms limits.
  auto quick = [](std::string base) {
    auto made = api_new(base, *quick_client_);
    EXPECT_TRUE(made);
    return *made;
  };
  // A TLS peer that never speaks.
  auto hung = login(quick(fmt::format("https://127.0.0.1:{}/api/v1", server_->hang_port())));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().status, std::nullopt);
  EXPECT_TRUE(hung.error().message.starts_with("download failed: error sending request")) << hung.error().message;

  // No head in time.
  can({{"/api/v1/auth/login", {401, R"({"message":"m","code":"unauthenticated"})"}}});
  // 3000 ms is six times the client's limit. The 401 canned above would surface as
  // "unauthenticated" if the limit did not end the call first.
  server_->set_faults_json(R"({"head_delay_ms":3000})");
  auto slow_head = login(quick(server_->url("/api/v1")));
  ASSERT_FALSE(slow_head);
  EXPECT_EQ(slow_head.error().status, std::nullopt);
  EXPECT_TRUE(slow_head.error().message.starts_with("download failed: error sending request"))
      << slow_head.error().message;

  // A body that stops coming: the client's text alone, even for an error answer.
  server_->set_faults_json(R"({"stall_after_bytes":5})");
  // The expected text differs from the two cases before, as the head has arrived by now and only
  // the body stalls after 5 bytes. It therefore also relies on the 3000 ms head delay no longer
  // being in force.
  auto stalled = login(quick(server_->url("/api/v1")));
  EXPECT_EQ(stalled.error(),
            network(fmt::format("request or response body error for url ({})", server_->url("/api/v1/auth/login"))));
}

TEST_F(AccountServiceApi, StartUpPingBody) {
  // A fixed id keeps the expected bodies exact.
  const std::string id = "0f8e2c6a-3b1d-4e5f-9a7b-c2d4e6f80a1b";
  struct Row {
    std::optional<std::string> game_version;
    std::string body;
  };
  // Doubled braces are fmt's escape for a single one. An unknown game version is sent as null
  // rather than left out, and the keys appear in sorted order.
  const std::vector<Row> rows = {
      {std::nullopt, fmt::format(R"({{"game_version":null,"install_id":"{}","launcher_version":"{}"}})", id,
                                 testing::kLauncherVersion)},
      {"1.4.0", fmt::format(R"({{"game_version":"1.4.0","install_id":"{}","launcher_version":"{}"}})", id,
                            testing::kLauncherVersion)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server_->clear_requests();
    launcher_ping(service(), id, std::string(testing::kLauncherVersion), row.game_version);
    const auto seen = only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/v1/launcher/ping");
    EXPECT_EQ(seen.body, row.body);
    // The ping goes out without a token.
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
  }

  // Failures go unnoticed: an error answer, and nobody listening.
  server_->clear_requests();
  can({{"/api/v1/launcher/ping", {503, "down"}}});
  launcher_ping(service(), id, std::string(testing::kLauncherVersion), std::nullopt);
  // Exactly one request shows that the ping was really sent and that a 503 does not make it try
  // again.
  EXPECT_EQ(server_->requests().size(), 1u);
  // There is no result to check: the call passes by returning normally although the connection is
  // refused.
  launcher_ping(api(fmt::format("https://127.0.0.1:{}/api/v1", testing::closed_port())), id, std::string(testing::kLauncherVersion), std::nullopt);
}

}  // namespace
}  // namespace zb::app
