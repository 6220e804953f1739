// The remembered sign-in through the real credential store (a keyring on a
// private session bus, tests/support/secret_session.hpp).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/remembered.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/test_server.hpp"

extern char** environ;

namespace zb::app {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Remembered and outside the unnamed one below. Without it a failed comparison would print raw
// bytes.
void PrintTo(const Remembered& r, std::ostream* os) { *os << "{" << r.email << ", " << r.refresh_token << "}"; }

namespace {

namespace fs = std::filesystem;

// Every test writes under this one service, so entries outlive the test that made them and each
// test first sets the state it depends on.
constexpr std::string_view kService = "net.zembrithal.test";

// A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
void store_secret(std::string_view secret) {
  auto written = platform::write_credential(kService, kRememberedUser, secret);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// The read result has two layers: the outer one tells whether the store answered, the inner one
// whether the entry exists. A store failure is recorded here and then returned as none, so the
// caller can still compare.
std::optional<std::string> raw_secret(std::string_view service, std::string_view user) {
  auto read = platform::read_credential(service, user);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read ? *read : std::nullopt;
}

TEST(Remembered, StoredSessionLoads) {
  struct Case {
    std::string_view secret;
    Remembered expected;
  };
  const Case cases[] = {
      {R"({"email":"player@example.com","refresh_token":"r-1"})", {"player@example.com", "r-1"}},
      // Escapes come back decoded; key order and surrounding white space do not matter.
      {" {\"refresh_token\":\"r-2\",\"email\":\"a\\\"b\\\\c\\nd@example.com\"}\n", {"a\"b\\c\nd@example.com", "r-2"}},
      {R"(["array@example.com","r-3"])", {"array@example.com", "r-3"}},
      {R"({"email":"x@example.com","refresh_token":"r-4","extra":[1,{"deep":true}]})", {"x@example.com", "r-4"}},
  };
  for (const auto& c : cases) {
    store_secret(c.secret);
    EXPECT_EQ(load_remembered(kService), c.expected) << c.secret;
  }
}

TEST(Remembered, DamagedSecretLoadsAsNoneAndStays) {
  const std::string_view damaged[] = {
      "",
      "not json",
      R"({"email":"x@example.com"})",
      R"({"email":"x@example.com","refresh_token":null})",
      R"({"email":"x@example.com","refresh_token":"r"} trailing)",
      R"({"email":"x@example.com","email":"y@example.com","refresh_token":"r"})",
      R"(["x@example.com"])",
      "null",
  };
  for (auto secret : damaged) {
    store_secret(secret);
    EXPECT_EQ(load_remembered(kService), std::nullopt) << secret;
    // The raw read shows that loading left the damaged text in place; load_remembered alone gives
    // none for both a damaged and a deleted entry.
    EXPECT_EQ(raw_secret(kService, kRememberedUser), std::string(secret)) << secret;
  }
}

TEST(Remembered, OnlyTheSessionEntryOfTheServiceCounts) {
  // An earlier test may have left a session entry, and the final check would then find that one.
  ASSERT_TRUE(platform::delete_credential(kService, kRememberedUser).has_value());
  const std::string_view secret = R"({"email":"e@example.com","refresh_token":"r"})";
  ASSERT_TRUE(platform::write_credential(kService, "other-user", secret).has_value());
  ASSERT_TRUE(platform::write_credential("net.zembrithal.other", kRememberedUser, secret).has_value());
  EXPECT_EQ(load_remembered(kService), std::nullopt);
}

TEST(Remembered, ForgetRemovesOnlyTheSessionEntry) {
  store_secret(R"({"email":"e@example.com","refresh_token":"r"})");
  ASSERT_TRUE(platform::write_credential(kService, "other-user", "kept").has_value());
  ASSERT_TRUE(load_remembered(kService).has_value());

  forget_remembered(kService);
  EXPECT_EQ(load_remembered(kService), std::nullopt);
  // Reads past the parser, since none from load_remembered could also mean an unreadable secret
  // that is still stored.
  EXPECT_EQ(raw_secret(kService, kRememberedUser), std::nullopt);
  EXPECT_EQ(raw_secret(kService, "other-user"), "kept");

  // Nothing left to forget: no failure, nothing else touched.
  forget_remembered(kService);
  EXPECT_EQ(raw_secret(kService, "other-user"), "kept");
}

}  // namespace
}  // namespace zb::app

int main(int argc, char** argv) {
  // This comes before InitGoogleTest, which takes the flags it knows out of argv; the rerun thus
  // still receives filters and other test options.
  if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
