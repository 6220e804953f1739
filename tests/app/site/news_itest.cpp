// The news command against the website of the local test service: the
// devlog feed of testing/devlog at its own address, a missing feed and a
// refused connection.
#include "app/site/news.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

// Sends the news command to a local HTTPS server and compares the complete answer as text. Server
// and application are shared by the suite and built in that order, because the client has to trust
// the server's certificate before the first call. The request log is cleared before each test, so
// a test counts its own requests only. Success text is compared as it stands, while errors and
// rejections get a prefix, so one string shows both the kind of answer and its content.
std::string reply_of(const Answer& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return *s;
  if (const auto* e = std::get_if<ApiError>(&a)) return "error " + serialize_api_error(*e);
  return "rejected " + std::get<Rejection>(a).text;
}

class NewsCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::TestServer::start(testing::source_dir() / "testing" / "update_server.py");
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    // The app's shared client is built afterwards, so it trusts the test CA.
    ASSERT_TRUE(testing::trusting_client(*server_));
    root_ = testing::make_temp_dir("news");
    app_.emplace(root_);
  }
  static void TearDownTestSuite() {
    // The application goes first, before the directory it was given is deleted and the server it
    // talks to stops.
    app_.reset();
    fs::remove_all(root_);
    server_.reset();
  }
  void SetUp() override { server_->clear_requests(); }

  static std::string call(std::string_view path) { return reply_of(news(**app_, server_->url(path))); }

  static inline std::optional<testing::TestServer> server_;
  static inline fs::path root_;
  static inline std::optional<testing::TestApp> app_;
};

TEST_F(NewsCommand, RepliesTheFirstFourUsablePostsOfTheDevlog) {
  // The first excerpt still shows &amp; and &nbsp; because references are decoded in one pass, so
  // text escaped twice keeps one layer. Dates that lack the form "Tue, 14 Oct 2025 ..." are passed
  // on as written.
  EXPECT_EQ(call("/en/devlog.rss"),
            R"([{"title":"Patch 0.9: Tides & Towers","url":"https://zembrithal.com/en/devlog/patch-0-9",)"
            R"("date":"14 Oct 2025","tag":"Patch notes","excerpt":"The tide rises. Towers &amp; walls&nbsp;hold."},)"
            R"({"title":"Dev diary — the map 🗺","url":"https://zembrithal.com/en/devlog/dev-diary-12",)"
            R"("date":"2025-10-01","tag":"","excerpt":"1 2"},)"
            R"({"title":"Community \"spotlight\"","url":"https://zembrithal.com/en/devlog/spotlight",)"
            R"("date":"Tue 30 Sep 2025 18:00","tag":"Community","excerpt":"Fan art of the week & more"},)"
            R"({"title":"Server maintenance","url":"https://zembrithal.com/en/devlog/maintenance",)"
            R"("date":"29 Sep 2025","tag":"Service","excerpt":""}])");
  // One plain GET: no header of the command's own.
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), testing::kLauncherUserAgent);
  EXPECT_EQ(seen[0].header_count("Authorization"), 0u);
}

TEST_F(NewsCommand, InvalidUtf8ShowsAsReplacementCharacters) {
  // In UTF-8 the bytes E9 and EF each open a three-byte sequence, but '<' and 'v' cannot continue
  // one. Each bad byte becomes one U+FFFD and the character after it is kept, so the closing title
  // tag still works.
  testing::write_file(server_->files_dir() / "latin1.rss",
                      "<rss><item><title>Caf\xE9</title><link>https://zembrithal.com/cafe</link>"
                      "<description>na\xEFve</description></item></rss>");
  EXPECT_EQ(call("/files/latin1.rss"),
            R"([{"title":"Caf)" "\uFFFD" R"(","url":"https://zembrithal.com/cafe","date":"","tag":"",)"
            R"("excerpt":"na)" "\uFFFD" R"(ve"}])");
}

TEST_F(NewsCommand, FailuresAreNewsErrors) {
  // The message carries the status code and its reason phrase; 599 has no registered phrase, so a
  // placeholder stands in its place.
  EXPECT_EQ(call("/files/missing.rss"),
            R"(error {"code":"news","message":"Could not load the devlog: HTTP 404 Not Found"})");
  EXPECT_EQ(call("/status/599"),
            R"(error {"code":"news","message":"Could not load the devlog: HTTP 599 <unknown status code>"})");
  // A page answered with 200 is only a feed without posts.
  EXPECT_EQ(call("/echo"), "[]");

  // The refused port fails at the connection, before any HTTP status exists, so the error's status
  // must be empty.
  const std::string refused_url = fmt::format("https://127.0.0.1:{}/en/devlog.rss", testing::closed_port());
  const auto refused = news(**app_, refused_url);
  const auto* error = std::get_if<ApiError>(&refused);
  ASSERT_NE(error, nullptr) << reply_of(refused);
  EXPECT_EQ(error->code, "news");
  EXPECT_EQ(error->status, std::nullopt);
  EXPECT_TRUE(error->message.starts_with(
      fmt::format("Could not load the devlog: download failed: error sending request for url ({}): ", refused_url)))
      << error->message;
  // Only the start and the end of the message are fixed, which leaves the wording between them
  // free. On Linux, 111 is the error number for a refused connection.
  EXPECT_TRUE(error->message.ends_with("Connection refused (os error 111)")) << error->message;
}

}  // namespace
}  // namespace zb::app
