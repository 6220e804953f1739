// The Discord/Steam sign-in from the command to the adopted session: the
// launcher opens the fake browser (testing/fake_browser.py, found as
// xdg-open on PATH), which follows the fake account service's redirect back
// to the loopback listener. A real Secret Service holds the remembered
// sign-in (tests/support/secret_session.hpp).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/oauth.hpp"
#include "app/account/service_records.hpp"
#include "app/shared/links.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/tcp_listener.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/app_service_suite.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/sockets.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using zb::testing::eventually;
using zb::testing::answer_text;
using zb::testing::api_calls;
using zb::testing::stored_secret;
using zb::testing::store_secret;

constexpr std::string_view kService = "net.zembrithal.launcher.oauth-test";
constexpr std::string_view kOldEntry = R"({"email":"old@example.com","refresh_token":"refresh-old"})";
constexpr std::string_view kSignedIn = R"({"status":"signed_in","account":{"id":"1","email":"player@example.com"}})";
constexpr std::string_view kCancelled = R"(error {"code":"cancelled","message":"Signing in was cancelled."})";

// The provider goes into the JSON unescaped, so it must hold no quote or backslash. args("steam",
// false) gives {"provider":"steam","remember":false}.
std::string args(std::string_view provider, bool remember) {
  return std::string(R"({"provider":")") + std::string(provider) + R"(","remember":)" + (remember ? "true" : "false") +
         "}";
}

// Where the launcher sent the browser.
struct Opened {
  common::Url url;
  // 0 when return_to is missing, cannot be read or names no port.
  std::uint16_t port = 0;  // of return_to
  std::string state;
};

bool port_is_closed(std::uint16_t port) {
  // Only a refused connection counts as closed. A connect that succeeds, or fails in another way,
  // gives false, so a listener that is merely slow does not pass for a closed one.
  auto c = common::TcpStream::connect_loopback(port);
  return !c && c.error() == std::errc::connection_refused;
}

// Plays the browser by hand on an open attempt: one request line, the answer.
std::string visit(std::uint16_t port, const std::string& target) {
  // The result is "refused" for a connect that fails for whatever reason, "write failed", or the
  // bytes that came back, which may be none. Callers must tell these apart by text.
  auto c = common::TcpStream::connect_loopback(port);
  if (!c) return "refused";
  if (!c->write_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "write failed";
  std::string answer;
  std::array<char, 2048> buf;
  // Reads until the listener closes the connection, since no length is looked at. The 10 s apply
  // to each read, not to the whole answer, and a read that fails ends the loop with what has come
  // so far.
  for (;;) {
    auto n = c->read_some(buf, common::Clock::now() + 10s);
    if (!n || *n == 0) return answer;
    answer.append(buf.data(), *n);
  }
}

// Fixture for the browser cases. A command starts xdg-open, which PATH leads to the script in
// bin_; the fake browser takes its orders from plan.json and logs its steps to browser.log, and
// the helpers here read that log back. bin_, path_ and suite_env_ last for the whole suite, while
// SetUp names the log and the plan and starts a launcher for each case. The browser runs as its
// own process, so a step can appear in the log after the command has answered and must be waited
// for with eventually.
class BrowserSignIn : public zb::testing::AppServiceSuite {
 protected:
  BrowserSignIn() : AppServiceSuite(std::string(kService), "oauth") {}

  static void SetUpTestSuite() {
    AppServiceSuite::SetUpTestSuite();
    // xdg-open is the fake browser for everything this program starts.
    bin_ = zb::testing::make_temp_dir("oauth-bin");
    const fs::path opener = bin_ / "xdg-open";
    // The wrapper hands the URL on in "$@", and exec makes the script's exit code its own. Both
    // paths are in single quotes, so blanks in them do no harm, but a single quote would end the
    // string early.
    zb::testing::write_file(opener, "#!/bin/sh\nexec '" + zb::testing::python_program() + "' '" +
                                        (zb::testing::source_dir() / "testing" / "fake_browser.py").string() +
                                        "' \"$@\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    // Holds no xdg-open; the case for a missing opener uses it as its whole PATH.
    fs::create_directories(bin_ / "empty");
    // bin_ comes first, so the fake opener is found before one the machine may have. The fallback
    // is needed because a string cannot be built from the null that getenv gives for an unset
    // PATH.
    path_ = bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    suite_env_.emplace("PATH", path_);
  }
  static void TearDownTestSuite() {
    suite_env_.reset();
    AppServiceSuite::TearDownTestSuite();
    fs::remove_all(bin_);
  }

  void SetUp() override {
    AppServiceSuite::SetUp();
    env_.set("ZB_FAKE_BROWSER_LOG", (root_ / "browser.log").string());
    env_.set("ZB_FAKE_BROWSER_PLAN", (root_ / "plan.json").string());
    env_.set("PATH", path_);
    start_app();
    // Connection tasks still reading hold the runtime's shutdown no longer.
    state().oauth_timings.connection_read_limit = 2s;
  }
  // cancel_oauth answers null when nothing is running, so it can be sent after every case.
  void TearDown() override {
    // An attempt still waiting would keep the runtime's shutdown waiting.
    call("cancel_oauth");
    AppServiceSuite::TearDown();
  }

  // A deadline for an answer that must come, not a pace.
  static std::string text_of(std::future<Answer>& f, std::chrono::seconds patience = 60s) {
    // Gives up with a marker text instead of blocking in get() when the answer does not come.
    // get() empties the future, so one that has answered cannot be read here a second time.
    if (f.wait_for(patience) != std::future_status::ready) return "<no answer>";
    return answer_text(f.get());
  }
  // Returns a copy. The lock is held only for this statement, so a command that runs meanwhile can
  // change the slot afterwards and the caller must ask again.
  std::optional<PendingSignup> pending() { return **state().signup.lock(); }
  std::optional<std::uint64_t> current_attempt() {
    auto slot = state().oauth.lock();
    // The id is copied while the lock is held, since the current attempt may go away as soon as it
    // is released. No attempt gives nullopt.
    return (*slot)->current ? std::optional((*slot)->current->id) : std::nullopt;
  }
  // The value is the id given out last: 1 during and after the first attempt, 2 after the second.
  std::uint64_t next_id() { return (*state().oauth.lock())->next_id; }

  // Write the plan before the attempt starts. An empty object makes the browser follow the
  // redirect back; with stay_away it does not come back, and the case calls visit itself or ends
  // the attempt in another way.
  void plan(std::string_view json_object) { zb::testing::write_file(root_ / "plan.json", json_object); }

  // The fake browser's log, one JSON object per step.
  std::vector<json::Value> steps() {
    // The whole log is read again on each call, and a missing file gives no steps. The browser may
    // be in the middle of writing, so text that does not parse as JSON is skipped and can turn up
    // complete on a later call.
    std::vector<json::Value> all;
    std::ifstream in(root_ / "browser.log");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v) all.push_back(std::move(*v));
    }
    return all;
  }
  std::vector<json::Value> steps_named(std::string_view name) {
    std::vector<json::Value> found;
    for (auto& s : steps()) {
      if (const auto* step = s.find("step"); step && step->as_string() && *step->as_string() == name) {
        found.push_back(std::move(s));
      }
    }
    return found;
  }
  static std::string field(const json::Value& step, std::string_view key) {
    const auto* v = step.find(key);
    // Numbers become decimal text, so a status of 200 is compared as "200". A missing key and a
    // value of another type both give an empty string.
    if (v && v->as_string()) return *v->as_string();
    if (v && v->as_i64()) return std::to_string(*v->as_i64());
    return "";
  }

  // Waits for the browser to be sent off for the `nth` time (from 1).
  std::optional<Opened> opened(std::size_t nth = 1) {
    // nth counts from the start of the log: opened(2) waits for two "open" steps and takes the one
    // at index 1. Cases that run several attempts either remove the log first or ask for a higher
    // nth. Only a missing step or an unreadable URL gives nullopt; a missing state or port leaves
    // its field empty or 0.
    if (!eventually([&] { return steps_named("open").size() >= nth; })) return std::nullopt;
    auto url = common::Url::parse(field(steps_named("open")[nth - 1], "url"));
    if (!url) return std::nullopt;
    Opened o{*url, 0, query_param(*url, "state").value_or("")};
    auto back = common::Url::parse(query_param(*url, "return_to").value_or(""));
    if (back && back->port()) o.port = *back->port();
    return o;
  }

  static inline fs::path bin_;
  static inline std::string path_;
  static inline std::optional<zb::testing::ScopedEnv> suite_env_;
  zb::testing::ScopedEnv env_;
};

TEST_F(BrowserSignIn, SignsInFromTheBrowsersCodeAndRemembersOnlyWhenAsked) {
  for (const auto& [provider, remember] : {std::pair{"discord", true}, std::pair{"steam", false}}) {
    SCOPED_TRACE(provider);
    zb::testing::reset_account_service(*service_);
    // The helpers count from the start of the log, so the previous round's steps must go, or
    // opened() would return the old attempt's URL and state.
    fs::remove(root_ / "browser.log");
    // With an entry in place, both results show: remember true replaces it, remember false removes
    // it.
    store_secret(kService, kOldEntry);

    EXPECT_EQ(call("oauth_login", args(provider, remember)), kSignedIn);

    // The browser went to the provider's page with the attempt's values.
    const auto o = opened();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->url.path(), std::string("/api/v1/auth/oauth/") + provider + "/redirect");
    std::vector<std::string> keys;
    for (const auto& [name, value] : common::form_urldecode(o->url.query().value_or(""))) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"client", "return_to", "state", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(query_param(o->url, "return_to"), "http://127.0.0.1:" + std::to_string(o->port) + "/callback");
    EXPECT_EQ(o->state.size(), 43u);

    // It was answered with the page before the launcher went on.
    ASSERT_TRUE(eventually([&] { return !steps_named("callback").empty(); }));
    const auto callback = steps_named("callback")[0];
    EXPECT_EQ(field(callback, "status"), "200");
    EXPECT_NE(field(callback, "body").find("<h1>Almost there</h1><p>Return to the Zembrithal launcher to finish "
                                           "signing in. You can close this tab.</p>"),
              std::string::npos);
    EXPECT_TRUE(port_is_closed(o->port)) << "the listener outlived the attempt";

    // The code was exchanged (the service checked the verifier against the challenge).
    const auto exchanged = api_calls(*service_, "auth/oauth/token");
    ASSERT_EQ(exchanged.size(), 1u);
    // Only the two ends are compared: the code and the verifier between them differ from run to
    // run.
    EXPECT_TRUE(exchanged[0].body.starts_with(R"({"code":"code-)")) << exchanged[0].body;
    EXPECT_TRUE(exchanged[0].body.ends_with(std::string(R"j(,"device_name":"Zembrithal Launcher (test-host)","remember":)j") +
                                            (remember ? "true}" : "false}")))
        << exchanged[0].body;

    const auto held = auth();
    ASSERT_TRUE(held && held->refresh_token);
    EXPECT_EQ(held->account, (Account{"1", "player@example.com"}));
    EXPECT_EQ(stored_secret(kService), remember ? std::optional(serialize_remembered({"player@example.com",
                                                                                      *held->refresh_token}))
                                                : std::nullopt);
    EXPECT_EQ(current_attempt(), std::nullopt);
  }
  // The same launcher served both rounds, so the second attempt got id 2.
  EXPECT_EQ(next_id(), 2u);
}

TEST_F(BrowserSignIn, OtherRequestsAndIdleConnectionsDoNotHoldTheSignInUp) {
  // Before its real callback the browser asks for a path the listener does not serve and for a
  // callback with a foreign state, and it leaves a connection open without a request. Neither
  // request may end the attempt.
  plan(R"({"first":["/favicon.ico","/callback?state=stale&code=x"],"idle_connection":true})");
  EXPECT_EQ(call("oauth_login", args("discord", true)), kSignedIn);
  ASSERT_TRUE(eventually([&] { return steps_named("extra").size() == 2; }));
  const auto extra = steps_named("extra");
  EXPECT_EQ(field(extra[0], "status"), "404");
  EXPECT_NE(field(extra[0], "body").find("<h1>Not found</h1>"), std::string::npos);
  EXPECT_EQ(field(extra[1], "status"), "400");
  EXPECT_NE(field(extra[1], "body").find("<h1>This sign-in link has expired</h1>"), std::string::npos);
  EXPECT_EQ(api_calls(*service_, "auth/oauth/token").size(), 1u);
}

TEST_F(BrowserSignIn, ACrowdOfIdleConnectionsCostsNoThreadOrDescriptorEachAndKeepsNoCallbackOut) {
  // Idle connections would still be held, were they held, when the callback comes.
  state().oauth_timings.connection_read_limit = 60s;
  plan(R"({"stay_away":true})");
  auto attempt = app_->start("oauth_login", args("discord", true));
  const auto o = opened();
  ASSERT_TRUE(o);
  // Taken once the browser is off, so the threads the attempt itself needs are already in the
  // count.
  const std::size_t threads_before = zb::testing::thread_count();

  std::vector<common::TcpStream> idle;
  // Twenty times the limit. Connections beyond it must still be accepted, or the real callback
  // would wait behind them in the queue.
  for (std::size_t i = 0; i < 20 * kMaxCallbackConnections; ++i) {
    auto c = common::TcpStream::connect_loopback(o->port);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    idle.push_back(std::move(*c));
  }
  // Every one of them has been taken from the listener's queue.
  ASSERT_TRUE(eventually([&] { return zb::testing::accept_queue_length(o->port) == 0u; }));
  EXPECT_TRUE(visit(o->port, "/callback?state=" + o->state + "&error=provider_unavailable")
                  .starts_with("HTTP/1.1 200 OK"));
  // The callback's own connection is closed just after its answer is out.
  EXPECT_TRUE(eventually([&] { return zb::testing::accepted_connections(o->port) <= kMaxCallbackConnections; }))
      << zb::testing::accepted_connections(o->port) << " held";
  EXPECT_LT(zb::testing::thread_count(), threads_before + kMaxCallbackConnections)
      << "a thread for each idle connection";
  // The attempt ends while idle connections are still open on the test's side, so they do not hold
  // up the answer.
  EXPECT_EQ(text_of(attempt),
            R"(error {"code":"provider_unavailable","message":"Signing in with Discord isn't available right now. )"
            R"(Use your email and password, or try again later."})");
  EXPECT_TRUE(port_is_closed(o->port));
  // Closes the test's ends. With the read limit at 60 s, the connections still held would
  // otherwise stay until it runs out.
  idle.clear();
  EXPECT_TRUE(eventually([&] { return zb::testing::accepted_connections(o->port) == 0; }))
      << "the connections still open when the attempt ended are served to their end";
}

TEST_F(BrowserSignIn, RedirectErrorsNameTheProvider) {
  const std::string host = website_domain();
  struct Row {
    const char* error;
    const char* provider;
    std::string want;
  };
  // The first two codes have their own wording. access_denied has none, so it comes out as
  // oauth_failed with the general text.
  const Row rows[] = {
      {"email_in_use", "discord",
       R"({"code":"email_in_use","message":"Your Discord email already has a Zembrithal account. Sign in with that )"
       R"(email and password, then connect Discord in your profile on )" + host + R"(."})"},
      {"provider_unavailable", "steam",
       R"({"code":"provider_unavailable","message":"Signing in with Steam isn't available right now. Use your email )"
       R"(and password, or try again later."})"},
      {"access_denied", "steam", R"({"code":"oauth_failed","message":"Signing in with Steam didn't work. Please try again."})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    fs::remove(root_ / "browser.log");
    zb::testing::set_service_switches(*service_, std::string(R"({"oauth":{"outcome":"error","error":")") + row.error + "\"}}");
    EXPECT_EQ(call("oauth_login", args(row.provider, true)), "error " + row.want);
    ASSERT_TRUE(eventually([&] { return !steps_named("callback").empty(); }));
    EXPECT_NE(field(steps_named("callback")[0], "body").find("<h1>Signing in didn't finish</h1>"), std::string::npos);
  }
  EXPECT_TRUE(api_calls(*service_, "auth/oauth/token").empty());
  EXPECT_FALSE(auth());
}

TEST_F(BrowserSignIn, TheFirstUsableCallbackDecides) {
  plan(R"({"stay_away":true})");
  auto attempt = app_->start("oauth_login", args("discord", true));
  const auto o = opened();
  ASSERT_TRUE(o);
  // A wrong state is turned away and the attempt keeps waiting.
  EXPECT_TRUE(visit(o->port, "/callback?state=" + o->state + "x&code=c").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout);
  // An error first wins over a code after it.
  EXPECT_TRUE(visit(o->port, "/callback?state=" + o->state + "&error=provider_unavailable")
                  .starts_with("HTTP/1.1 200 OK"));
  const std::string late = visit(o->port, "/callback?state=" + o->state + "&code=late");
  // Answered by its task when it got in before the listener closed, reset or refused otherwise.
  EXPECT_TRUE(late.empty() || late == "refused" || late == "write failed" || late.starts_with("HTTP/1.1 200 OK"))
      << late;
  EXPECT_EQ(text_of(attempt),
            R"(error {"code":"provider_unavailable","message":"Signing in with Discord isn't available right now. )"
            R"(Use your email and password, or try again later."})");
  EXPECT_TRUE(api_calls(*service_, "auth/oauth/token").empty());
  EXPECT_TRUE(port_is_closed(o->port));
}

TEST_F(BrowserSignIn, ARefusedExchangeChangesNothing) {
  ASSERT_EQ(call("login", R"({"email":"player@example.com","password":"hunter2","remember":true})"),
            R"({"id":"1","email":"player@example.com"})");
  const auto before = auth();
  const auto entry = stored_secret(kService);
  ASSERT_TRUE(before && entry);
  zb::testing::set_service_switches(
      *service_, R"({"refuse":{"auth/oauth/token":{"status":400,"code":"invalid_grant","message":"Nope."}}})");
  // With remember false a sign-in that succeeds removes the stored entry, so the entry checked
  // below shows that a refused exchange does not get that far.
  EXPECT_EQ(call("oauth_login", args("steam", false)), R"(error {"code":"invalid_grant","message":"Nope."})");
  ASSERT_TRUE(auth());
  EXPECT_EQ(auth()->access_token, before->access_token);
  EXPECT_EQ(stored_secret(kService), entry);
}

TEST_F(BrowserSignIn, ANewIdentityFinishesItsAccount) {
  zb::testing::set_service_switches(*service_, R"({"oauth":{"outcome":"signup","display_name":"Vel"}})");
  EXPECT_EQ(call("oauth_login", args("discord", false)),
            R"({"status":"signup","provider":"discord","display_name":"Vel","suggested_email":null})");
  ASSERT_TRUE(eventually([&] { return !steps_named("callback").empty(); }));
  EXPECT_NE(field(steps_named("callback")[0], "body").find("to finish your account."), std::string::npos);
  // Kept as a copy, because finishing the account empties the slot while its code and verifier are
  // still needed to check the second request.
  const auto waiting = pending();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->provider, OauthProvider::discord);
  EXPECT_EQ(waiting->code_verifier.size(), 43u);
  const auto previewed = api_calls(*service_, "auth/oauth/signup/preview");
  ASSERT_EQ(previewed.size(), 1u);
  EXPECT_EQ(previewed[0].body,
            R"({"code_verifier":")" + waiting->code_verifier + R"(","signup_code":")" + waiting->signup_code + "\"}");
  EXPECT_FALSE(auth());

  // Taken: the form stays, so a corrected address can go with the same code.
  EXPECT_EQ(call("oauth_signup", R"({"email":"player@example.com","password":"pw","remember":true})"),
            R"(error {"code":"email_in_use","message":"This email already has a Zembrithal account. Sign in with it, )"
            R"(then connect Discord in your profile on )" + website_domain() + R"(."})");
  ASSERT_TRUE(pending());

  store_secret(kService, kOldEntry);
  const std::string done =
      call("oauth_signup", "{\"email\":\" new@example.com\xC2\xA0\",\"password\":\" pw \",\"remember\":true}");
  EXPECT_TRUE(done.starts_with(R"({"id":"account-)") && done.ends_with(R"(","email":"new@example.com"})")) << done;
  const auto sent = api_calls(*service_, "auth/oauth/signup");
  // The first of the two is the refused one. The preview's request is not among them: api_calls
  // matches the full path, not its start.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"code_verifier":")" + waiting->code_verifier +
                              R"j(","device_name":"Zembrithal Launcher (test-host)","email":"new@example.com",)j"
                              R"("password":" pw ","remember":true,"signup_code":")" + waiting->signup_code + "\"}");
  const auto held = auth();
  ASSERT_TRUE(held && held->refresh_token);
  EXPECT_EQ(held->account.email, "new@example.com");
  EXPECT_EQ(stored_secret(kService), serialize_remembered({"new@example.com", *held->refresh_token}));
  EXPECT_FALSE(pending());

  // Nothing left to finish: answered at once, nothing sent.
  service_->clear_requests();
  EXPECT_EQ(call("oauth_signup", R"({"email":"x@example.com","password":"pw","remember":true})"),
            R"(error {"code":"signup_expired","message":"Start again with Continue with Discord or Steam."})");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BrowserSignIn, SignupRefusalsAreRewordedAndDecideWhetherTheFormStays) {
  const std::string host = website_domain();
  struct Row {
    const char* name;
    std::string refusal;  // the refuse switch of auth/oauth/signup; empty: the service unreachable
    std::string want;
    // Whether the pending sign-up survives. It goes when its code is of no more use: a refusal
    // with 400, signup_expired with another status, or an identity already taken. It stays where
    // another try can succeed: with another address, after a moment's wait, or once the service
    // works again.
    bool kept;
  };
  const Row rows[] = {
      {"other refusal with 400", R"({"status":400,"code":"invalid_grant","message":"m"})",
       R"({"code":"signup_expired","message":"Finishing your account took too long. Continue with Steam again."})", false},
      {"service's own signup_expired with 400", R"({"status":400,"code":"signup_expired","message":"m"})",
       R"({"code":"signup_expired","message":"Finishing your account took too long. Continue with Steam again."})", false},
      {"signup_expired with another status", R"({"status":410,"code":"signup_expired","message":"m"})",
       R"({"code":"signup_expired","message":"m"})", false},
      {"identity taken", R"({"status":409,"code":"identity_taken","message":"m"})",
       R"({"code":"identity_taken","message":"This Steam account is already connected to another account. Sign in )"
       R"(with that account."})",
       false},
      {"email in use", R"({"status":409,"code":"email_in_use","message":"m"})",
       R"({"code":"email_in_use","message":"This email already has a Zembrithal account. Sign in with it, then )"
       R"(connect Steam in your profile on )" + host + R"(."})",
       true},
      {"in progress", R"({"status":409,"code":"signup_in_progress","message":"m"})",
       R"({"code":"signup_in_progress","message":"Your account is already being created. Wait a moment, then try again."})",
       true},
      {"server error", R"({"status":500,"code":"server_error","message":"Try later."})",
       R"({"code":"server_error","message":"Try later."})", true},
      {"unreachable", "", R"({"code":"network","message":"download failed: )", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zb::testing::reset_account_service(*service_);
    if (row.refusal.empty()) {
      zb::testing::Faults faults;
      faults.close_without_answer = true;
      faults.paths = {"/api/v1/auth/oauth/signup"};
      service_->set_faults(faults);
    } else {
      zb::testing::set_service_switches(*service_, R"({"refuse":{"auth/oauth/signup":)" + row.refusal + "}}");
    }
    // Put straight into the slot, so no browser is needed. The provider decides the name in the
    // reworded messages, here Steam.
    const PendingSignup waiting{"signup-code", "verifier", OauthProvider::steam};
    **state().signup.lock() = waiting;
    const std::string answer = call("oauth_signup", R"({"email":"e@example.com","password":"pw","remember":true})");
    // Compares the start for the sake of the unreachable row, whose message goes on with the
    // transport's text. In the other rows the expected text runs to the closing brace and so
    // covers the whole object.
    EXPECT_TRUE(answer.starts_with("error " + row.want)) << answer;
    EXPECT_EQ(pending().has_value(), row.kept);
    EXPECT_FALSE(auth());
  }
}

TEST_F(BrowserSignIn, ASignupStoredMeanwhileByANewerAttemptStays) {
  zb::testing::Faults slow;
  // This second of delay is the time in which the newer sign-up must be put in the slot while the
  // older request is still unanswered.
  slow.head_delay_ms = 1000;
  slow.paths = {"/api/v1/auth/oauth/signup"};
  service_->set_faults(slow);
  **state().signup.lock() = PendingSignup{"older-code", "older-verifier", OauthProvider::discord};
  // The service does not know the older code: refused for good with 400.
  auto finishing = app_->start("oauth_signup", R"({"email":"e@example.com","password":"pw","remember":true})");
  // The request must be at the service first; it then carries the older code for certain, and the
  // replacement below happens in the middle of the command.
  ASSERT_TRUE(eventually([&] { return !api_calls(*service_, "auth/oauth/signup").empty(); }));
  const PendingSignup newer{"newer-code", "newer-verifier", OauthProvider::steam};
  **state().signup.lock() = newer;
  EXPECT_TRUE(text_of(finishing).starts_with(R"(error {"code":"signup_expired","message":"Finishing your account took )"
                                             R"(too long. Continue with Discord again."})"));
  const auto left = pending();
  ASSERT_TRUE(left);
  // Before it empties the slot the command has to see whether it still holds the sign-up it sent.
  // Emptying it blindly would lose the newer code.
  EXPECT_EQ(left->signup_code, newer.signup_code);
  EXPECT_EQ(left->code_verifier, newer.code_verifier);
}

TEST_F(BrowserSignIn, ARefusedOrUnreadablePreviewEndsTheAttempt) {
  struct Row {
    const char* name;
    std::string switches;
    std::string answers;
    std::string want;
  };
  // A 204 has no body and is read as JSON null, which is no preview, so it ends as a network
  // error. Its text may go on after the part given here, hence the comparison of the start.
  const Row rows[] = {
      {"refused with 400", R"({"oauth":{"outcome":"signup"},"refuse":{"auth/oauth/signup/preview":)"
                           R"({"status":400,"code":"bad_code","message":"m"}}})",
       "{}",
       R"(error {"code":"signup_expired","message":"Finishing your account took too long. Continue with Discord again."})"},
      {"answered 204", R"({"oauth":{"outcome":"signup"}})", R"({"/api/v1/auth/oauth/signup/preview":{"status":204}})",
       R"(error {"code":"network","message":"unexpected response from auth/oauth/signup/preview: invalid type: null, )"
       R"(expected struct SignupPreview)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zb::testing::set_service_switches(*service_, row.switches);
    zb::testing::set_canned_answers(*service_, row.answers);
    const std::string answer = call("oauth_login", args("discord", true));
    EXPECT_TRUE(answer.starts_with(row.want)) << answer;
    EXPECT_FALSE(pending());
  }
}

TEST_F(BrowserSignIn, CancelEndsAWaitingAttemptAndClosesItsListener) {
  plan(R"({"stay_away":true})");
  store_secret(kService, kOldEntry);
  auto attempt = app_->start("oauth_login", args("steam", false));
  // Waits until the browser is off, so the attempt is registered and its port known before the
  // cancel.
  const auto o = opened();
  ASSERT_TRUE(o);
  EXPECT_EQ(current_attempt(), 1u);
  EXPECT_EQ(call("cancel_oauth"), "null");
  EXPECT_EQ(text_of(attempt), kCancelled);
  EXPECT_TRUE(port_is_closed(o->port));
  EXPECT_EQ(current_attempt(), std::nullopt);
  EXPECT_EQ(next_id(), 1u);
  EXPECT_FALSE(auth());
  // remember was false, yet the entry stays: a cancelled sign-in does not get to the removal.
  EXPECT_EQ(stored_secret(kService), kOldEntry);
  // Nothing running: still null, nothing changes.
  EXPECT_EQ(call("cancel_oauth"), "null");
}

TEST_F(BrowserSignIn, ANewerAttemptReplacesTheOlderOne) {
  plan(R"({"stay_away":true})");
  **state().signup.lock() = PendingSignup{"old-code", "old-verifier", OauthProvider::discord};
  auto first = app_->start("oauth_login", args("discord", true));
  const auto one = opened(1);
  ASSERT_TRUE(one);
  EXPECT_FALSE(pending()) << "a new attempt drops the pending sign-up";

  // No cancel is sent: starting the second attempt is what ends the first.
  auto second = app_->start("oauth_login", args("steam", true));
  EXPECT_EQ(text_of(first), kCancelled);
  EXPECT_TRUE(port_is_closed(one->port));
  const auto two = opened(2);
  ASSERT_TRUE(two);
  EXPECT_NE(two->port, one->port);
  EXPECT_NE(two->state, one->state);
  // The older attempt's end left the newer one's registration alone.
  EXPECT_EQ(current_attempt(), 2u);

  EXPECT_EQ(call("cancel_oauth"), "null");
  EXPECT_EQ(text_of(second), kCancelled);
  EXPECT_EQ(next_id(), 2u);
  // Ids keep counting; a browser that comes back finishes the next one.
  plan("{}");
  EXPECT_EQ(call("oauth_login", args("discord", true)), kSignedIn);
  EXPECT_EQ(next_id(), 3u);
  EXPECT_EQ(current_attempt(), std::nullopt);
}

TEST_F(BrowserSignIn, AnInvalidProviderChangesNothing) {
  plan(R"({"stay_away":true})");
  auto running = app_->start("oauth_login", args("discord", true));
  // The sign-up is stored only after the browser is off, because the start of an attempt drops a
  // pending one.
  ASSERT_TRUE(opened());
  **state().signup.lock() = PendingSignup{"code", "verifier", OauthProvider::steam};
  // Names must match exactly: capitals and a trailing blank are refused just like an unknown name.
  // The refusal comes before a new attempt would cancel the running one and drop the sign-up.
  for (const char* provider : {"Discord", "steam ", "github"}) {
    EXPECT_EQ(call("oauth_login", args(provider, true)),
              R"(error {"code":"invalid_provider","message":"Unknown sign-in provider."})")
        << provider;
  }
  EXPECT_EQ(current_attempt(), 1u);
  EXPECT_TRUE(pending());
  // Leaving the form does not stop the attempt; cancelling the attempt keeps the form.
  EXPECT_EQ(call("cancel_signup"), "null");
  EXPECT_EQ(current_attempt(), 1u);
  **state().signup.lock() = PendingSignup{"code", "verifier", OauthProvider::steam};
  EXPECT_EQ(call("cancel_oauth"), "null");
  EXPECT_EQ(text_of(running), kCancelled);
  EXPECT_TRUE(pending());
}

TEST_F(BrowserSignIn, TheBrowserPhaseHasATimeLimit) {
  // Set before the attempt starts. The browser stays away, so the command below returns only when
  // this time has run out.
  state().oauth_timings.sign_in_limit = 300ms;
  plan(R"({"stay_away":true})");
  store_secret(kService, kOldEntry);
  EXPECT_EQ(call("oauth_login", args("discord", false)),
            R"(error {"code":"timeout","message":"Signing in took too long. Please try again."})");
  const auto o = opened();
  ASSERT_TRUE(o);
  EXPECT_TRUE(port_is_closed(o->port));
  EXPECT_FALSE(auth());
  EXPECT_EQ(stored_secret(kService), kOldEntry);
  EXPECT_EQ(current_attempt(), std::nullopt);
}

TEST_F(BrowserSignIn, CancelDuringTheExchangeLeavesTheSessionAlone) {
  store_secret(kService, kOldEntry);
  // The exchange's answer is held back until the test ends: only the cancel
  // can end the attempt before the client's read timeout.
  const zb::testing::ScopedFaults held(*service_,
                                       {.hold_after_bytes = 0, .paths = {"/api/v1/auth/oauth/token"}});
  auto attempt = app_->start("oauth_login", args("discord", false));
  // Cancelling earlier would only end the wait for the browser. Here the code has already come
  // back and the exchange is under way.
  ASSERT_TRUE(eventually([&] { return !api_calls(*service_, "auth/oauth/token").empty(); }));
  EXPECT_EQ(call("cancel_oauth"), "null");
  EXPECT_EQ(text_of(attempt), kCancelled);
  // The session lock went with the attempt.
  EXPECT_TRUE(state().session.try_lock().has_value());
  EXPECT_FALSE(auth());
  // Not removed, though remember was false: the sign-in never happened.
  EXPECT_EQ(stored_secret(kService), kOldEntry);
}

// No opener, or one that fails at once (no browser on the machine): the
// attempt ends with the reason instead of waiting for a browser.
TEST_F(BrowserSignIn, ABrowserThatCannotStartIsReported) {
  const fs::path failing = bin_ / "failing";
  fs::create_directories(failing);
  zb::testing::write_file(failing / "xdg-open", "#!/bin/sh\nexit 4\n");
  fs::permissions(failing / "xdg-open", fs::perms::owner_all);
  struct Case {
    // Becomes the whole PATH, not an addition to it, so neither the fake browser nor an opener of
    // the machine can be found.
    fs::path path;
    std::string reason;
  } cases[] = {
      {bin_ / "empty", "No such file or directory (os error 2)"},
      {failing, "xdg-open exited with code 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The narrow PATH lasts only for the call; it ends before the checks and before the next case
    // sets its own.
    const std::string answer = [&] {
      const zb::testing::ScopedEnv opener("PATH", c.path.string());
      return call("oauth_login", args("steam", true));
    }();
    EXPECT_EQ(answer, R"(error {"code":"open_failed","message":"Could not open your browser: )" + c.reason + "\"}");
    EXPECT_EQ(current_attempt(), std::nullopt);
  }
}

}  // namespace
}  // namespace zb::app

int main(int argc, char** argv) {
  // rerun_in_secret_session gets the arguments as they came, since InitGoogleTest would remove the
  // ones it knows. The tests then run in the second process.
  if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
