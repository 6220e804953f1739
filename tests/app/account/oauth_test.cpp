// What the browser sign-in does without the account service: random values
// and PKCE, the authorize URL, the callback classification, the answer pages,
// the redirect errors, and one loopback connection served as a browser (real
// sockets on 127.0.0.1) sees it.
#include "app/account/oauth.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/auth.hpp"
#include "app/shared/links.hpp"
#include "common/tcp_listener.hpp"

namespace zb::app {

// googletest calls this when an expectation on a CallbackResult fails, and prints the kind as its
// number and then the text. It is found by argument-dependent lookup, which doesn't search the
// unnamed namespace below, so it has to stay outside it.
void PrintTo(const CallbackResult& r, std::ostream* os) {
  *os << "{" << static_cast<int>(r.kind) << ", " << r.text << "}";
}

namespace {

using Kind = CallbackResult::Kind;
using namespace std::chrono_literals;

TEST(OauthRandom, TokensAndChallengesAre43UrlSafeCharacters) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
  // URL-safe alphabet differs from plain base64, giving "-_-_". The last two bytes are 16 bits and
  // give "AAE", the final character filled up with two zero bits. No "=" padding follows.
  const std::vector<unsigned char> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x01};
  EXPECT_EQ(base64url(bytes), "-_-_AAE");
  // One byte leaves two bits over: 63 is "_", and the bits 11 followed by four zeros are 48, "w".
  EXPECT_EQ(base64url(std::vector<unsigned char>{0xff}), "_w");

  // One set is shared by verifiers, challenges and tokens over all rounds, so 150 strings have to
  // differ from each other, not just within their own kind.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const PkcePair pair = pkce_pair();
    EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
    for (const std::string& text : {pair.verifier, pair.challenge, random_token()}) {
      // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. A
      // SHA-256 challenge has exactly that size.
      EXPECT_EQ(text.size(), 43u) << text;
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << text;
      EXPECT_TRUE(seen.insert(text).second) << "drawn twice: " << text;
    }
  }
}

TEST(AuthorizeUrl, CarriesFiveFormEncodedPairsInOrderBelowTheBase) {
  // The base carries a trailing slash, a query and a fragment on purpose: the result must have a
  // single slash before "auth" and keep nothing of "keep=no" or "frag".
  auto base = common::Url::parse("https://accounts.example/api/v1/?keep=no#frag");
  ASSERT_TRUE(base);
  // The state holds a space, a plus and a tilde, which form encoding turns into "+", "%2B" and
  // "%7E". The hyphen and underscore of the challenge stay as they are, so values in the base64url
  // alphabet pass through unchanged.
  auto url = authorize_url(*base, "discord", "http://127.0.0.1:4242/callback", "s t+a~te", "Chal-leng_e");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->href(),
            "https://accounts.example/api/v1/auth/oauth/discord/redirect?client=launcher"
            "&return_to=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback&state=s+t%2Ba%7Ete&code_challenge=Chal-leng_e"
            "&code_challenge_method=S256");

  // A mailto URL parses but has no hierarchical path to append to. The failure must come back as a
  // "network" error naming the relative path, not as a half-built URL.
  auto opaque = common::Url::parse("mailto:accounts@example.com");
  ASSERT_TRUE(opaque);
  auto failed = authorize_url(*opaque, "steam", "r", "s", "c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            new_api_error("network", "auth/oauth/steam/redirect: relative URL with a cannot-be-a-base base"));
}

TEST(CallbackRequest, ClassifiesRequestLines) {
  // The state mixes upper and lower case with "-" and "_", so the row that differs only in its
  // first letter shows that the comparison is case-sensitive.
  const std::string s = "St4te_-x";
  struct Row {
    std::string line;
    CallbackResult want;
  };
  // With a matching state, an error parameter wins even when empty, then a non-empty code, then a
  // non-empty signup; with none of them the result is oauth_failed. An error value passes through
  // only if it is known: email_in_use does, while access_denied becomes oauth_failed. Of repeated
  // states the first counts. A line without an HTTP version is accepted.
  const std::vector<Row> rows = {
      {"GET /callback?state=" + s + "&code=abc HTTP/1.1", {Kind::code, "abc"}},
      {"GET /callback?state=" + s + "&code=&signup=xyz HTTP/1.1", {Kind::signup, "xyz"}},
      {"GET /callback?state=" + s + "&code=c&signup=x HTTP/1.1", {Kind::code, "c"}},
      {"GET /callback?state=" + s + " HTTP/1.1", {Kind::error, "oauth_failed"}},
      {"GET /callback?state=" + s + "&error=&code=abc HTTP/1.1", {Kind::error, "oauth_failed"}},
      {"GET /callback?state=" + s + "&error=access_denied HTTP/1.1", {Kind::error, "oauth_failed"}},
      {"GET /callback?state=" + s + "&error=email_in_use HTTP/1.1", {Kind::error, "email_in_use"}},
      {"GET /callback?state=" + s + "&error=provider_unavailable", {Kind::error, "provider_unavailable"}},
      {"GET /callback?code=c&state=" + s, {Kind::code, "c"}},
      // Only the path is compared, after dot segments are removed.
      {"GET /x/../callback?state=" + s + "&code=c HTTP/1.1", {Kind::code, "c"}},
      {"GET /%63allback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET /callback/?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET /favicon.ico HTTP/1.1", {Kind::not_callback, ""}},
      {"POST /callback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"get /callback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET  /callback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET callback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET http://127.0.0.1/callback?state=" + s + "&code=c HTTP/1.1", {Kind::not_callback, ""}},
      {"GET //host/callback?state=" + s + "&code=c", {Kind::not_callback, ""}},
      {"GET", {Kind::not_callback, ""}},
      {"", {Kind::not_callback, ""}},
      // The state decides before anything else in the query.
      {"GET /callback?code=c HTTP/1.1", {Kind::bad_state, ""}},
      {"GET /callback?state=" + s + "x&error=email_in_use", {Kind::bad_state, ""}},
      {"GET /callback?state=st4te_-x&code=c", {Kind::bad_state, ""}},
      {"GET /callback?state=" + s + "&state=other&code=c", {Kind::code, "c"}},
      {"GET /callback?state=other&state=" + s + "&code=c", {Kind::bad_state, ""}},
      {"GET /callback#state=" + s + "&code=c", {Kind::bad_state, ""}},
      // Values are form-decoded before they are compared or used.
      {"GET /callback?state=" + s + "&code=a+b%2Bc%C3%A9", {Kind::code, "a b+c\xC3\xA9"}},
      {"GET /callback?state=" + s + "&code=%FF", {Kind::code, "\xEF\xBF\xBD"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_callback_request(row.line, s), row.want) << row.line;
  }
  // The expected state is given in its decoded form: "a+b%2Bc" in the query has to match "a b+c".
  EXPECT_EQ(parse_callback_request("GET /callback?state=a+b%2Bc&code=x", "a b+c"), (CallbackResult{Kind::code, "x"}));
}

TEST(CallbackAnswer, EachResultHasItsStatusPageAndHeaders) {
  struct Row {
    Kind kind;
    std::string status_line;
    std::string heading;
    std::size_t length;
  };
  // The lengths are the exact byte counts of the bodies, so any change to the wording or markup of
  // a page has to be carried over here. Code and signup share a heading but differ by two bytes,
  // so their pages are not the same text.
  const std::vector<Row> rows = {
      {Kind::code, "HTTP/1.1 200 OK", "Almost there", 621},
      {Kind::signup, "HTTP/1.1 200 OK", "Almost there", 623},
      {Kind::error, "HTTP/1.1 200 OK", "Signing in didn't finish", 621},
      {Kind::not_callback, "HTTP/1.1 404 Not Found", "Not found", 561},
      {Kind::bad_state, "HTTP/1.1 400 Bad Request", "This sign-in link has expired", 611},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.heading);
    const std::string response = callback_response({row.kind, "x"});
    const auto split = response.find("\r\n\r\n");
    // This has to be fatal: with npos, the additions of 4 below would wrap around to 3 and cut the
    // response at a meaningless place.
    ASSERT_NE(split, std::string::npos);
    const std::string body = response.substr(split + 4);
    EXPECT_EQ(body.size(), row.length);
    // The head is compared as a whole, including its closing blank line, so an added, missing or
    // reordered header fails the test.
    EXPECT_EQ(response.substr(0, split + 4),
              row.status_line +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(row.length) +
                  "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n");
    // The heading is looked for as written, so the apostrophe in "didn't" must reach the page as a
    // plain character and not as an entity.
    EXPECT_NE(body.find("<h1>" + row.heading + "</h1>"), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
  }
  EXPECT_EQ(callback_page("H", "P").size(), 532u);
  EXPECT_TRUE(callback_page("H", "P").starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(callback_page("H", "P").ends_with("<h1>H</h1><p>P</p></main></body></html>"));
}

TEST(CallbackError, NamesTheProviderAndKeepsTheCode) {
  struct Row {
    std::string code;
    OauthProvider provider;
    std::string message;
  };
  // The provider only changes the name in the message. A code that isn't matched exactly, such as
  // "Email_In_Use", gets the general message, but the error still carries the code as it came in.
  const std::vector<Row> rows = {
      {"email_in_use", OauthProvider::discord,
       "Your Discord email already has a Zembrithal account. Sign in with that email and password, then connect "
       "Discord in your profile on " + website_domain() + "."},
      {"provider_unavailable", OauthProvider::steam,
       "Signing in with Steam isn't available right now. Use your email and password, or try again later."},
      {"oauth_failed", OauthProvider::steam, "Signing in with Steam didn't work. Please try again."},
      {"Email_In_Use", OauthProvider::discord, "Signing in with Discord didn't work. Please try again."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(callback_error(row.code, row.provider), new_api_error(row.code, row.message)) << row.code;
  }
}

TEST(SignupErrors, RefusalsAreRewordedForTheProvider) {
  const std::string host = website_domain();
  struct Row {
    ApiError in;
    OauthProvider provider;
    ApiError want;
  };
  // Builds an ApiError in one expression to keep the rows short. A nullopt status stands for an
  // error that has no HTTP status.
  const auto with = [](std::string code, std::string message, std::optional<std::uint16_t> status) {
    return ApiError{std::move(code), std::move(message), status};
  };
  // A status of 400 with a code that isn't recognised, such as invalid_grant or the wrongly cased
  // Identity_Taken, becomes signup_expired, so here the code itself is replaced. The same
  // signup_expired with status 410 is left alone. email_in_use is reworded with status 409 and
  // with none, and the status is kept in every row.
  const std::vector<Row> rows = {
      {with("signup_in_progress", "m", 409), OauthProvider::discord,
       with("signup_in_progress", "Your account is already being created. Wait a moment, then try again.", 409)},
      {with("identity_taken", "m", 400), OauthProvider::steam,
       with("identity_taken",
            "This Steam account is already connected to another account. Sign in with that account.", 400)},
      {with("email_in_use", "m", 409), OauthProvider::discord,
       with("email_in_use",
            "This email already has a Zembrithal account. Sign in with it, then connect Discord in your profile on " +
                host + ".",
            409)},
      {with("email_in_use", "m", std::nullopt), OauthProvider::steam,
       with("email_in_use",
            "This email already has a Zembrithal account. Sign in with it, then connect Steam in your profile on " +
                host + ".",
            std::nullopt)},
      {with("invalid_grant", "m", 400), OauthProvider::discord,
       with("signup_expired", "Finishing your account took too long. Continue with Discord again.", 400)},
      {with("signup_expired", "m", 400), OauthProvider::steam,
       with("signup_expired", "Finishing your account took too long. Continue with Steam again.", 400)},
      {with("Identity_Taken", "m", 400), OauthProvider::discord,
       with("signup_expired", "Finishing your account took too long. Continue with Discord again.", 400)},
      // Anything else passes unchanged.
      {with("signup_expired", "m", 410), OauthProvider::discord, with("signup_expired", "m", 410)},
      {with("server_error", "m", 500), OauthProvider::discord, with("server_error", "m", 500)},
      {with("network", "download failed: x", std::nullopt), OauthProvider::steam,
       with("network", "download failed: x", std::nullopt)},
  };
  for (const auto& row : rows) {
    // A missing status is printed as 0 when a row fails.
    EXPECT_EQ(signup_error_message(row.in, row.provider), row.want) << row.in.code << " " << row.in.status.value_or(0);
  }
}

// The loopback listener of an attempt with `state`, served on a thread of
// its own until the test is done with it.
class Listener {
 public:
  // The server is bound and both channel ends are stored before the thread starts, because the
  // thread uses server_ and sender_ at once. Binding first also means port() is valid as soon as
  // the constructor returns.
  explicit Listener(common::Duration read_limit = 5s, std::string_view state = "S") {
    OauthTimings timings;
    timings.connection_read_limit = read_limit;
    auto bound = common::ConnectionServer::bind_loopback(callback_limits(timings));
    EXPECT_TRUE(bound);
    server_ = std::move(*bound);
    auto [sender, receiver] = common::make_channel<CallbackResult>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    // The thread keeps `this`, so the object has to stay where it is until the thread is joined.
    // The state is copied into a shared string because the view passed in may not outlive the
    // call.
    serving_ = std::thread([this, shared = std::make_shared<const std::string>(state)] {
      server_->run([&] { return callback_reader(shared, *sender_); });
    });
  }
  // run() has to return before the members it uses are destroyed, and destroying a thread that is
  // still joinable would end the program. After handed() the thread is already joined, so only the
  // repeated stop_listening() is left to do.
  ~Listener() {
    server_->stop_listening();
    if (serving_.joinable()) serving_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  // What reached the channel, once the connections are done.
  std::optional<CallbackResult> handed() {
    // Joining comes before the receive: once the serving thread has ended, a result is either
    // queued already or will not come, so a wait of 0 ms is enough.
    server_->stop_listening();
    if (serving_.joinable()) serving_.join();
    if (auto got = receiver_->recv_for(0ms)) return *got;
    return std::nullopt;
  }

 private:
  std::shared_ptr<common::ConnectionServer> server_;
  // Both channel ends are optional because they only come into being in the constructor's body,
  // where make_channel() returns them as a pair.
  std::optional<common::Sender<CallbackResult>> sender_;
  std::optional<common::Receiver<CallbackResult>> receiver_;
  std::thread serving_;
};

// Everything the browser reads until the end of the stream.
std::string answer_to(common::TcpStream& browser) {
  std::string answer;
  std::array<char, 4096> buf;
  for (;;) {
    // The deadline is set anew for each read and keeps a server that never closes from hanging the
    // test. A failed read ends the loop just as the end of the stream does, so a connection closed
    // without an answer gives an empty string either way.
    auto n = browser.read_some(buf, common::Clock::now() + 20s);
    if (!n || *n == 0) break;
    answer.append(buf.data(), *n);
  }
  return answer;
}

// One loopback connection served while `client` plays the browser on the
// other end.
struct Served {
  std::string answer;                   // what the browser read until the end
  std::optional<CallbackResult> handed;  // what reached the channel
};

// The client runs on the calling thread and finishes before the answer is read. handed() comes
// last because it stops the listener, and reading to the end first makes sure the connection has
// been served by then.
Served serve_one(const std::function<void(common::TcpStream&)>& client, common::Duration read_limit = 5s,
                 std::string_view state = "S") {
  Listener listener(read_limit, state);
  auto browser = common::TcpStream::connect_loopback(listener.port());
  EXPECT_TRUE(browser);
  client(*browser);
  Served served;
  served.answer = answer_to(*browser);
  served.handed = listener.handed();
  return served;
}

// Returns the status line. Without a line break find() gives npos and the whole text is returned,
// so an empty answer stays empty.
std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(CallbackConnection, HeadsArriveInPiecesOrNotAtAll) {
  const std::string request = "GET /callback?state=S&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One byte at a time is put together.
  auto pieces = serve_one([&](common::TcpStream& b) {
    // ASSERT_TRUE leaves only this lambda when it fails; serve_one() still goes on to read the
    // answer.
    for (char c : request) ASSERT_TRUE(b.write_all(std::string_view(&c, 1)));
  });
  EXPECT_EQ(pieces.answer, callback_response({Kind::code, "abc"}));
  EXPECT_EQ(pieces.handed, (CallbackResult{Kind::code, "abc"}));

  // A head that never ends is read up to its limit and still answered by
  // its first line.
  auto endless = serve_one([](common::TcpStream& b) {
    // There is no blank line and the sending side stays open, so the size limit is what ends the
    // reading here. Running into the time limit instead would leave the browser without an answer.
    ASSERT_TRUE(b.write_all("GET /callback?state=S&signup=xyz HTTP/1.1\r\nX-Long: " + std::string(20000, 'a')));
  });
  EXPECT_EQ(head_of(endless.answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(endless.handed, (CallbackResult{Kind::signup, "xyz"}));

  // Nothing sent before the end of the stream: the 404 page, nothing handed over.
  auto empty = serve_one([](common::TcpStream& b) { ASSERT_TRUE(b.shutdown_write()); });
  EXPECT_EQ(empty.answer, callback_response({Kind::not_callback, ""}));
  EXPECT_EQ(empty.handed, std::nullopt);

  // Only the request line counts; a wrong state is answered and kept back.
  auto stale = serve_one([](common::TcpStream& b) {
    // The Referer holds the right state, so a search through the whole head instead of its first
    // line would wrongly accept this request.
    ASSERT_TRUE(b.write_all("GET /callback?state=old&code=c HTTP/1.1\r\nReferer: /callback?state=S\r\n\r\n"));
  });
  EXPECT_EQ(head_of(stale.answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(stale.handed, std::nullopt);

  // Invalid UTF-8 in the line is replaced, not refused.
  auto lossy = serve_one([](common::TcpStream& b) { ASSERT_TRUE(b.write_all("GET /callback?state=S&code=\xFF HTTP/1.1\r\n\r\n")); });
  // The raw byte 0xFF becomes U+FFFD, the three bytes EF BF BD, the same result as for "%FF" in
  // the request line rows above.
  EXPECT_EQ(lossy.handed, (CallbackResult{Kind::code, "\xEF\xBF\xBD"}));
}

TEST(CallbackConnection, APeerThatStallsOrTricklesIsClosedUnansweredAtTheReadLimit) {
  // A line without its end, then silence.
  auto silent = serve_one([](common::TcpStream& b) { ASSERT_TRUE(b.write_all("GET /callback?state=S&code=c")); },
                          300ms);
  EXPECT_EQ(silent.answer, "");
  EXPECT_EQ(silent.handed, std::nullopt);

  // A byte every 20 ms: data keeps arriving, yet the limit covers all reads
  // together, so the connection is closed while the peer still sends.
  bool cut_off = false;
  auto trickle = serve_one(
      [&](common::TcpStream& b) {
        // The request line is complete and valid, yet nothing may be handed over: unlike a head
        // that reaches its size limit, one that runs out of time is dropped.
        ASSERT_TRUE(b.write_all("GET /callback?state=S&code=c HTTP/1.1\r\nX: "));
        // Ends the loop if the server never closes, so that the test fails instead of hanging.
        const auto give_up = common::Clock::now() + 20s;
        while (common::Clock::now() < give_up) {
          // A write can still succeed just after the other side has closed and fail only once the
          // reset has come back, so the loop goes on until a write fails.
          if (!b.write_all("a")) {
            cut_off = true;
            return;
          }
          // At this pace about 15 bytes arrive within the 300 ms limit. A limit that started over
          // with each byte would never run out.
          std::this_thread::sleep_for(20ms);
        }
      },
      300ms);
  EXPECT_TRUE(cut_off) << "the trickling peer was never closed";
  EXPECT_EQ(trickle.answer, "");
  EXPECT_EQ(trickle.handed, std::nullopt);
}

TEST(CallbackConnection, OnlyTheFirstResultIsQueuedLaterOnesAreAnsweredAndDropped) {
  // Both requests go to one listener, and so to one channel, which is why serve_one() isn't used
  // here.
  Listener listener;
  for (const char* code : {"first", "second"}) {
    auto browser = common::TcpStream::connect_loopback(listener.port());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(browser->write_all(std::string("GET /callback?state=S&code=") + code + " HTTP/1.1\r\n\r\n"));
    // Reading to the end finishes the first connection before the second one opens, which fixes
    // the order of the results. The second browser gets the same 200 status although its code
    // isn't the one handed over.
    EXPECT_EQ(head_of(answer_to(*browser)), "HTTP/1.1 200 OK") << code;
  }
  EXPECT_EQ(listener.handed(), (CallbackResult{Kind::code, "first"}));
}

TEST(Providers, OnlyTheExactSlugsAreProviders) {
  EXPECT_EQ(parse_provider("discord"), OauthProvider::discord);
  EXPECT_EQ(parse_provider("steam"), OauthProvider::steam);
  // Case, surrounding spaces and the empty string all count: nothing is trimmed or folded before
  // the comparison.
  for (const char* other : {"Discord", "STEAM", " steam", "steam ", "", "github"}) {
    EXPECT_EQ(parse_provider(other), std::nullopt) << other;
  }
  EXPECT_EQ(provider_display_name(OauthProvider::discord), "Discord");
  EXPECT_EQ(provider_slug(OauthProvider::steam), "steam");
}

}  // namespace
}  // namespace zb::app
