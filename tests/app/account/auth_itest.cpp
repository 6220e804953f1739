// Password sign-in, sign-out and session restore through the dispatcher,
// against the fake account service and a real Secret Service (a keyring on a
// private session bus, tests/support/secret_session.hpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/auth.hpp"
#include "app/account/service_records.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/app_service_suite.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/secret_session.hpp"

namespace zb::app {
namespace {

using namespace std::chrono_literals;
using zb::testing::eventually;
using zb::testing::answer_text;
using zb::testing::api_calls;
using zb::testing::stored_secret;
using zb::testing::store_secret;

// The suite is given this name and the cases pass it to store_secret, stored_secret and
// delete_secret. Both sides must name the same entry, or a check would look past what the launcher
// wrote.
constexpr std::string_view kService = "net.zembrithal.launcher.auth-test";

// Two accounts: one whose password has blanks at both ends, one whose e-mail
// needs escaping in JSON.
constexpr std::string_view kAccounts =
    R"("accounts":[{"id":"7","email":"Player@Example.com","password":" pass word "},)"
    R"({"id":"8","email":"q\"u\\o@example.com","password":"x"}])";
constexpr std::string_view kPlayerLogin = R"({"email":"player@example.com","password":" pass word ","remember":true})";
constexpr std::string_view kPlayer = R"({"id":"7","email":"Player@Example.com"})";
constexpr std::string_view kQuoted = R"({"id":"8","email":"q\"u\\o@example.com"})";
// Planted in the credential store before a command runs. Cases compare it byte for byte
// afterwards, which tells an entry left alone from one replaced or removed.
constexpr std::string_view kOldEntry = R"({"email":"old@example.com","refresh_token":"refresh-old"})";

// Fixture for the cases below: start_app gives a launcher with nobody signed in, while the
// credential store and the service keep what a case put there. A loop over rows must therefore set
// up the store and the switches itself and not count on a restart to clear them. switches is
// static, so a row's lambda can call it without capturing the test.
class SignIn : public zb::testing::AppServiceSuite {
 protected:
  SignIn() : AppServiceSuite(std::string(kService), "auth") {}

  void SetUp() override {
    AppServiceSuite::SetUp();
    switches("");
    // A fresh launcher start (start_app again in a case): nobody signed in,
    // the credential store as it is.
    start_app();
  }

  // The two accounts plus `more` (members of the switches object).
  static void switches(std::string_view more) {
    // The argument is a list of members without braces. It goes after the accounts with a comma,
    // so "refresh_tokens":"never" gives {"accounts":[...],"refresh_tokens":"never"}; an empty one
    // must add no comma, since JSON allows none before the closing brace.
    std::string text = "{" + std::string(kAccounts);
    if (!more.empty()) text += "," + std::string(more);
    zb::testing::set_service_switches(*service_, text + "}");
  }

  // The remembered sign-in the service would accept: a real refresh token.
  std::string signed_in_entry() {
    // Signs in for real and builds the entry from the session in memory, not from the store, so
    // comparing the two later is a true check. The launcher is signed in afterwards. EXPECT is
    // used because ASSERT needs a function that returns void; without a session the result is
    // empty.
    EXPECT_EQ(call("login", kPlayerLogin), kPlayer);
    auto held = auth();
    EXPECT_TRUE(held && held->refresh_token);
    return held ? serialize_remembered({held->account.email, held->refresh_token.value_or("")}) : "";
  }

};

TEST_F(SignIn, LoginSendsTheTrimmedEmailAndThePasswordAsTyped) {
  // U+00A0 and U+3000 count as white space at the ends; the password keeps its blanks.
  const std::string args =
      "{\"email\":\"\xC2\xA0 player@example.com\\t\xE3\x80\x80\",\"password\":\" pass word \",\"remember\":true}";
  EXPECT_EQ(call("login", args), kPlayer);
  const auto sent = api_calls(*service_, "auth/login");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so the order of the members counts as well as their values. The
  // no-break space, the blank, the tab and the ideographic space around the address are gone; the
  // blanks in the password are not.
  EXPECT_EQ(sent[0].body,
            R"j({"device_name":"Zembrithal Launcher (test-host)","email":"player@example.com",)j"
            R"("password":" pass word ","remember":true})");

  const auto held = auth();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->account, (Account{"7", "Player@Example.com"}));
  EXPECT_TRUE(held->access_token.starts_with("access-")) << held->access_token;
  EXPECT_TRUE(held->refresh_token && held->refresh_token->starts_with("refresh-"));
}

TEST_F(SignIn, LoginRemembersOnlyWhatThePlayerAskedToRemember) {
  struct Row {
    const char* name;
    bool remember;
    const char* refresh_tokens;  // the service's switch
    bool entry_before;
    // written means a new entry with this login's token, kept means kOldEntry untouched, gone
    // means no entry, whether or not there was one before.
    enum { written, kept, gone } after;
  };
  const Row rows[] = {
      {"remembered", true, "always", true, Row::written},
      {"remembered, first sign-in", true, "always", false, Row::written},
      // No refresh token in the answer: the earlier entry still holds one.
      {"remembered, answer without refresh token", true, "never", true, Row::kept},
      // The service answers with a refresh token anyway, but the player said no.
      {"not remembered", false, "always", true, Row::gone},
      {"not remembered, first sign-in", false, "always", false, Row::gone},
      {"not remembered, answer without refresh token", false, "never", true, Row::gone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_app();
    switches(std::string(R"("refresh_tokens":")") + row.refresh_tokens + "\"");
    if (row.entry_before) {
      store_secret(kService, kOldEntry);
    } else {
      zb::testing::delete_secret(kService);
    }
    const std::string args = std::string(R"({"email":"q\"u\\o@example.com","password":"x","remember":)") +
                             (row.remember ? "true" : "false") + "}";
    ASSERT_EQ(call("login", args), kQuoted);

    const auto held = auth();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->account, (Account{"8", "q\"u\\o@example.com"}));
    // The session keeps whatever refresh token the answer had, even with remember false. Only the
    // stored entry depends on the player's choice.
    EXPECT_EQ(held->refresh_token.has_value(), std::string_view(row.refresh_tokens) == "always");
    switch (row.after) {
      case Row::written:
        // Exactly two members in this order, escaped, no white space.
        EXPECT_EQ(stored_secret(kService),
                  R"({"email":"q\"u\\o@example.com","refresh_token":")" + held->refresh_token.value_or("?") + "\"}");
        break;
      case Row::kept:
        EXPECT_EQ(stored_secret(kService), kOldEntry);
        break;
      case Row::gone:
        EXPECT_EQ(stored_secret(kService), std::nullopt);
        break;
    }
  }
}

TEST_F(SignIn, RefusedLoginChangesNeitherTheSessionNorTheRememberedSignIn) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string password;
    std::string want;  // the answer, or its start when it ends in "*"
  };
  const Row rows[] = {
      {"wrong password", [] {}, "nope", R"(error {"code":"invalid_credentials","message":"The email or password is incorrect."})"},
      {"field errors",
       [] {
         // The expected text is the e-mail's error, though the refusal lists the password's first
         // and carries a message of its own.
         switches(R"("refuse":{"auth/login":{"status":422,"code":"validation_failed","message":"Invalid.",)"
                  R"("errors":{"password":["Too short."],"email":["The email is not valid."]}}})");
       },
       " pass word ", R"(error {"code":"validation_failed","message":"The email is not valid."})"},
      {"server error page",
       [] { switches(R"("refuse":{"auth/login":{"status":503,"body":"<html>down</html>"}})"); }, " pass word ",
       R"(error {"code":"http_error","message":"The account service answered HTTP 503 Service Unavailable."})"},
      {"service unreachable",
       [] {
         zb::testing::Faults faults;
         faults.close_without_answer = true;
         faults.paths = {"/api/v1/auth/login"};
         service_->set_faults(faults);
       },
       " pass word ", R"(error {"code":"network","message":"download failed: *)"},
  };
  // One sign-in serves all rows. Since no refused login may change anything, the session and entry
  // taken here must still match after the last row.
  const std::string entry = signed_in_entry();
  const auto before = auth();
  ASSERT_TRUE(before);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zb::testing::reset_account_service(*service_);
    switches("");
    row.prepare();
    // remember false: a failed sign-in must not forget the earlier one either.
    const std::string answer =
        call("login", R"({"email":"player@example.com","password":")" + row.password + R"(","remember":false})");
    // A trailing "*" asks for a match of the start only: the network error ends in text of the
    // transport that the test does not pin down.
    if (row.want.ends_with("*")) {
      EXPECT_TRUE(answer.starts_with(row.want.substr(0, row.want.size() - 1))) << answer;
    } else {
      EXPECT_EQ(answer, row.want);
    }
    const auto after = auth();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->account, before->account);
    // A second sign-in to the same account would pass the account check; the unchanged access
    // token shows that the session itself was left alone.
    EXPECT_EQ(after->access_token, before->access_token);
    EXPECT_EQ(stored_secret(kService), entry);
  }
}

TEST_F(SignIn, LoginWhileSignedInReplacesTheSessionWithoutSigningOut) {
  ASSERT_EQ(call("login", kPlayerLogin), kPlayer);
  ASSERT_EQ(call("login", R"({"email":"q\"u\\o@example.com","password":"x","remember":true})"), kQuoted);
  EXPECT_TRUE(api_calls(*service_, "auth/logout").empty());
  ASSERT_TRUE(auth());
  EXPECT_EQ(auth()->account.id, "8");
}

TEST_F(SignIn, LoginArgumentsAreReadBeforeAnythingIsSent) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"email":"player@example.com","password":"x"})",
       "rejected invalid args `remember` for command `login`: command login missing required key remember"},
      {R"({"email":"player@example.com","password":"x","remember":"yes"})",
       "rejected invalid args `remember` for command `login`: invalid type: string \"yes\", expected a boolean"},
      {R"({"email":5,"password":"x","remember":true})",
       "rejected invalid args `email` for command `login`: invalid type: integer `5`, expected a string"},
  };
  // Each answer begins with "rejected", the form for arguments that could not be read, where a
  // command that ran and failed answers "error".
  for (const auto& [args, want] : rows) EXPECT_EQ(call("login", args), want) << args;
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(auth());
}

TEST_F(SignIn, LogoutEndsTheSessionHereWhateverTheServiceSays) {
  struct Row {
    const char* name;
    bool signed_in;
    bool service_reachable;
  };
  const Row rows[] = {
      {"signed in", true, true},
      {"signed in, service unreachable", true, false},
      {"nobody signed in", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_app();
    zb::testing::reset_account_service(*service_);
    switches("");
    std::string access;
    if (row.signed_in) {
      ASSERT_EQ(call("login", kPlayerLogin), kPlayer);
      access = auth()->access_token;
    } else {
      // Nobody is signed in, yet an entry is remembered. Logout must remove it too, without a call
      // to the service, as there is no access token to send.
      store_secret(kService, kOldEntry);
    }
    if (!row.service_reachable) {
      zb::testing::Faults faults;
      faults.close_without_answer = true;
      faults.paths = {"/api/v1/auth/logout"};
      service_->set_faults(faults);
    }

    EXPECT_EQ(call("logout"), "null");
    EXPECT_FALSE(auth());
    EXPECT_EQ(stored_secret(kService), std::nullopt);
    const auto sent = api_calls(*service_, "auth/logout");
    if (row.signed_in) {
      // Holds for the unreachable service too: the request arrives and is recorded before the
      // connection is closed without an answer, and it is not sent a second time.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access);
      EXPECT_EQ(sent[0].body, "");
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(SignIn, RestoreSessionInEachCase) {
  // damaged is JSON without a refresh token, live holds a token the service has just issued, and
  // spent is well formed but holds a token the service does not know.
  enum class Entry { none, damaged, live, spent };
  enum class After { kept, gone, renewed };
  struct Row {
    const char* name;
    Entry entry;
    std::function<void()> prepare;
    std::string want;  // the answer, or its start when it ends in "*"
    After after;
    // 0 where the entry gives no token to send, 1 elsewhere: no failure may lead to a second try.
    std::size_t refresh_calls;
  };
  const auto unreachable = [] {
    zb::testing::Faults faults;
    faults.close_without_answer = true;
    faults.paths = {"/api/v1/auth/refresh"};
    service_->set_faults(faults);
  };
  const Row rows[] = {
      {"nothing remembered", Entry::none, [] {}, "null", After::gone, 0},
      {"damaged entry", Entry::damaged, [] {}, "null", After::kept, 0},
      {"live refresh token", Entry::live, [] {}, std::string(kPlayer), After::renewed, 1},
      {"answer without refresh token", Entry::live, [] { switches(R"("refresh_tokens":"never")"); },
       std::string(kPlayer), After::kept, 1},
      {"token the service no longer knows", Entry::spent, [] {}, "null", After::gone, 1},
      {"refused with 400",
       Entry::live, [] { switches(R"("refuse":{"auth/refresh":{"status":400,"code":"bad","message":"m"}})"); },
       "null", After::gone, 1},
      // The service's own trouble: the entry is good for the next start.
      {"server error page", Entry::live,
       [] { switches(R"("refuse":{"auth/refresh":{"status":503,"body":"<html>down</html>"}})"); },
       R"(error {"code":"http_error","message":"The account service answered HTTP 503 Service Unavailable."})",
       After::kept, 1},
      {"server error envelope", Entry::live,
       [] { switches(R"("refuse":{"auth/refresh":{"status":500,"code":"server_error","message":"Try later."}})"); },
       R"(error {"code":"server_error","message":"Try later."})", After::kept, 1},
      // Asked to come back later: one burst of rate limiting must not sign the player out for good.
      {"rate limited", Entry::live,
       [] { switches(R"("refuse":{"auth/refresh":{"status":429,"code":"rate_limited","message":"Slow down."}})"); },
       R"(error {"code":"rate_limited","message":"Slow down."})", After::kept, 1},
      {"request timeout page", Entry::live, [] { switches(R"("refuse":{"auth/refresh":{"status":408}})"); },
       R"(error {"code":"http_error","message":"The account service answered HTTP 408 Request Timeout."})",
       After::kept, 1},
      {"service unreachable", Entry::live, unreachable, R"(error {"code":"network","message":"download failed: *)",
       After::kept, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_app();
    zb::testing::reset_account_service(*service_);
    switches("");
    std::string entry;
    switch (row.entry) {
      case Entry::none:
        zb::testing::delete_secret(kService);
        break;
      case Entry::damaged:
        entry = R"({"email":"player@example.com"})";
        break;
      case Entry::live:
        entry = signed_in_entry();
        // The login in signed_in_entry left a session. Without this restart auth() would hold one
        // even after a failed restore.
        start_app();
        break;
      case Entry::spent:
        entry = R"({"email":"player@example.com","refresh_token":"refresh-spent"})";
        break;
    }
    if (!entry.empty()) store_secret(kService, entry);
    // Drops the login's own requests. The row's trouble comes only after this, because the login
    // for a live entry needs a service that works and hands out a refresh token.
    service_->clear_requests();
    row.prepare();

    const std::string answer = call("restore_session");
    if (row.want.ends_with("*")) {
      EXPECT_TRUE(answer.starts_with(row.want.substr(0, row.want.size() - 1))) << answer;
    } else {
      EXPECT_EQ(answer, row.want);
    }
    const auto sent = api_calls(*service_, "auth/refresh");
    ASSERT_EQ(sent.size(), row.refresh_calls);
    if (!sent.empty()) {
      // Calls are sent only for live and spent entries, and both can be read. The token is taken
      // from the planted text to show that exactly the remembered one was sent.
      const auto remembered = deserialize_remembered(entry);
      ASSERT_TRUE(remembered);
      EXPECT_EQ(sent[0].body, R"j({"device_name":"Zembrithal Launcher (test-host)","refresh_token":")j" +
                                  remembered->refresh_token + "\"}");
    }
    EXPECT_EQ(auth().has_value(), answer == kPlayer);
    const auto now = stored_secret(kService);
    switch (row.after) {
      case After::kept:
        EXPECT_EQ(now, entry);
        break;
      case After::gone:
        EXPECT_EQ(now, std::nullopt);
        break;
      case After::renewed:
        ASSERT_TRUE(now && auth() && auth()->refresh_token);
        EXPECT_NE(*now, entry);
        EXPECT_EQ(*now, serialize_remembered({"Player@Example.com", *auth()->refresh_token}));
        break;
    }
  }
}

TEST_F(SignIn, ALoginWaitsForARestoreThatIsUnderWay) {
  store_secret(kService, signed_in_entry());
  start_app();
  // The refresh's answer is held back until the test lets it go.
  const zb::testing::Faults hold_refresh{.hold_after_bytes = 0, .paths = {"/api/v1/auth/refresh"}};
  // An optional, so that reset() can let the answer go in the middle of the test; in_place builds
  // the object inside it without a copy or move.
  std::optional<zb::testing::ScopedFaults> held(std::in_place, *service_, hold_refresh);
  service_->clear_requests();

  auto restore = app_->start("restore_session");
  // The login may start only once the refresh has reached the service. Started earlier, it could
  // take the session first and there would be no wait to see.
  ASSERT_TRUE(eventually([&] { return !api_calls(*service_, "auth/refresh").empty(); }));
  auto login = app_->start("login", R"({"email":"q\"u\\o@example.com","password":"x","remember":true})");
  // The restore holds the session until its answer is in; a login that did
  // not wait would be on its way by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(api_calls(*service_, "auth/login").empty()) << "the login did not wait";
  held.reset();

  ASSERT_EQ(restore.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer_text(restore.get()), kPlayer);
  ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer_text(login.get()), kQuoted);
  ASSERT_TRUE(auth());
  EXPECT_EQ(auth()->account.id, "8");
}

TEST_F(SignIn, AdoptedSecretsUpTo1280CodeUnitsAreStored) {
  // {"email":"…","refresh_token":"r"} is 32 code units besides the e-mail;
  // the emoji counts as two.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The limit counts UTF-16 code units. In the first row 1246 letters, 2 for the emoji and 32 for
  // the rest make 1280, which is stored; one letter more makes 1281, which is not. The emoji is 4
  // bytes in UTF-8, so a count of bytes would give 1282 and refuse the first row.
  struct Row {
    const char* name;
    std::string email;
    std::optional<std::string> refresh_token;
    bool remember;
    bool stored;
  };
  const Row rows[] = {
      {"exactly 1280", std::string(1246, 'a') + emoji, "r", true, true},
      {"1281", std::string(1247, 'a') + emoji, "r", true, false},
      {"no refresh token", "e@example.com", std::nullopt, true, false},
      {"not remembered", "e@example.com", "r", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store_secret(kService, kOldEntry);
    const AuthResult answer{"access", row.refresh_token, {"9", row.email}};
    Account account;
    {
      auto session = app_->app->state->session.lock();
      account = adopt_session(*session, answer, row.remember);
    }
    EXPECT_EQ(account, answer.account);
    ASSERT_TRUE(auth());
    EXPECT_EQ(auth()->access_token, "access");
    EXPECT_EQ(auth()->refresh_token, row.refresh_token);
    // A row that stores nothing leaves the old entry in place. So adopt_session does not remove it
    // for remember false; the removal after a login with remember false happens outside it.
    EXPECT_EQ(stored_secret(kService),
              row.stored ? serialize_remembered({row.email, *row.refresh_token}) : std::string(kOldEntry));
  }
}

}  // namespace
}  // namespace zb::app

int main(int argc, char** argv) {
  // Outside a secret session the program starts itself again inside one and returns what that run
  // gives. This comes before InitGoogleTest, which takes its flags out of argv, so the second run
  // still gets them.
  if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
