// The self-update facility's reading of a release description and its
// version order.
#include "platform/updater.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zb::platform {
namespace {

// Checks two functions that turn text into a result, without a host or files: the comparison of
// two versions and the reading of a release description. Both are driven by tables, one of
// accepted input with the expected value and one of refused input with the exact error text. The
// texts matter because the updater passes them on to its caller, so a changed wording has to be
// changed here as well.
constexpr std::string_view kNotSet = "the `{}` field was not set on the updater response";

// fmt::runtime defers the check of the format string to run time. not_set("url") gives "the `url`
// field was not set on the updater response".
std::string not_set(std::string_view field) { return fmt::format(fmt::runtime(kNotSet), field); }

TEST(IsNewerVersion, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* announced;
    const char* running;
    bool newer;
  };
  // The twenty-digit pair differs by one at the top of the unsigned 64-bit range, where floating
  // point would see equal numbers; the major number then outweighs 99.99. A lowercase "v" in front
  // is accepted, and build metadata may have leading zeros, as in "+001".
  const std::vector<Case> cases = {
      {"0.5.10", "0.5.9", true},
      {"0.5.9", "0.5.10", false},
      {"0.5.5", "0.5.5", false},
      {"0.5.4", "0.5.5", false},
      {"0.6.0", "0.5.5", true},
      {"1.0.0", "0.99.99", true},
      {"0.10.0", "0.9.99", true},
      {"18446744073709551615.0.0", "18446744073709551614.99.99", true},
      // A pre-release sorts before its release, after what came before.
      {"0.6.0-rc.1", "0.5.5", true},
      {"0.5.5-rc.1", "0.5.5", false},
      {"0.5.5", "0.5.5-rc.1", true},
      // Build metadata has no say.
      {"0.5.5+build.7", "0.5.5", false},
      {"0.5.5", "0.5.5+build.7", false},
      {"0.5.6+001", "0.5.5", true},
      {"v0.6.0", "0.5.5", true},
      {"v0.5.5", "0.5.5", false},
  };
  for (const auto& c : cases) {
    const auto got = is_newer_version(c.announced, c.running);
    ASSERT_TRUE(got) << c.announced << ": " << got.error();
    EXPECT_EQ(*got, c.newer) << c.announced << " over " << c.running;
  }
  // The order the semantic-versioning rules give as their example.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Compares each neighbouring pair both ways, seven pairs for eight versions. Among them, beta.2
  // before beta.11 needs comparison as numbers, and alpha before alpha.1 shows that the shorter of
  // two otherwise equal lists comes first.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // The result is compared as a whole: one holding an error equals neither true nor false, so a
    // version that fails to parse fails the test as well.
    EXPECT_EQ(is_newer_version(chain[i + 1], chain[i]), true) << chain[i + 1] << " over " << chain[i];
    EXPECT_EQ(is_newer_version(chain[i], chain[i + 1]), false) << chain[i] << " over " << chain[i + 1];
  }
}

TEST(IsNewerVersion, RefusesWhatIsNoSemanticVersion) {
  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to 0.
  // The capital "V" and the surrounding spaces show that nothing but the lowercase prefix is
  // tolerated, and "-01" that a numeric pre-release part, unlike build metadata, may not start
  // with a zero.
  for (const char* text : {"", "0.6", "0.6.0.1", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                           "1.2.x", "V1.2.3", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.3-a_b", "18446744073709551616.0.0"}) {
    const auto got = is_newer_version(text, "0.5.5");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), fmt::format("\"{}\" is not a semantic version such as 1.2.3", text));
  }
  // The running version is checked too. What is false here is the presence of a value: the call
  // reports an error, not the answer "not newer".
  EXPECT_FALSE(is_newer_version("0.5.5", "0.5"));
}

TEST(ReadReleaseDescription, ReadsEitherPackageForm) {
  struct Case {
    const char* name;
    const char* json;
    LauncherRelease want;
  };
  // An entry for this platform takes precedence over the top-level address and signature, and a
  // null field counts as absent. The last date combines a lowercase "t", a leap day, a leap
  // second, a fraction and an offset, and is expected back exactly as written, just as the version
  // keeps its "v".
  const std::vector<Case> cases = {
      {"per platform",
       R"({"version":"0.6.0","notes":"Faster start","pub_date":"2025-10-14T10:00:00Z",
           "platforms":{"windows-x86_64":{"url":"https://u/w.exe","signature":"w"},
                        "linux-x86_64":{"url":"https://u/l","signature":"s"}}})",
       {"0.6.0", "Faster start", "2025-10-14T10:00:00Z", "https://u/l", "s"}},
      {"top level, optional fields null",
       R"({"version":"0.6.0","notes":null,"pub_date":null,"url":"https://u/p","signature":"s","extra":[1]})",
       {"0.6.0", std::nullopt, std::nullopt, "https://u/p", "s"}},
      {"platforms win over the top level",
       R"({"version":"0.6.0","url":"https://u/top","signature":"top",
           "platforms":{"linux-x86_64":{"url":"https://u/l","signature":"s"}}})",
       {"0.6.0", std::nullopt, std::nullopt, "https://u/l", "s"}},
      {"null platforms are none",
       R"({"version":"v0.6.0-rc.1","platforms":null,"url":"https://u/p","signature":"s"})",
       {"v0.6.0-rc.1", std::nullopt, std::nullopt, "https://u/p", "s"}},
      {"fractions and offsets in the date",
       R"({"version":"0.6.0","pub_date":"2024-02-29t23:59:60.125+05:30","url":"https://u/p","signature":"s"})",
       {"0.6.0", std::nullopt, "2024-02-29t23:59:60.125+05:30", "https://u/p", "s"}},
  };
  for (const auto& c : cases) {
    const auto got = read_release_description(c.json);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->version, c.want.version) << c.name;
    // Compared as optionals, so a missing text differs from an empty one.
    EXPECT_EQ(got->notes, c.want.notes) << c.name;
    EXPECT_EQ(got->pub_date, c.want.pub_date) << c.name;
    EXPECT_EQ(got->url, c.want.url) << c.name;
    EXPECT_EQ(got->signature, c.want.signature) << c.name;
  }
}

TEST(ReadReleaseDescription, NamesWhatIsWrong) {
  const std::string date_form = "expected an RFC 3339 date and time such as 2025-10-14T10:00:00Z";
  const auto bad_date = [](std::string_view reason) { return fmt::format("invalid value for `pub_date`: {}", reason); };
  // Everything but the date is valid, so the date alone causes the error. The doubled braces are
  // fmt's way of writing a single one.
  const auto with_date = [](std::string_view date) {
    return fmt::format(R"({{"version":"0.6.0","pub_date":"{}","url":"https://u/p","signature":"s"}})", date);
  };
  // A platform entry that lacks a field is an error even when the top level has that field; the
  // two are not merged. Dates of the wrong shape get the general text, while well-formed ones name
  // the part out of range: 2025 has no 29 February, and second 61 is refused where 60 is accepted
  // above.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"s"}}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"signature":"s"}},"url":"https://u/top"})", not_set("url")},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://u/l"}},"signature":"top"})",
       not_set("signature")},
      {R"({"version":"0.6.0","signature":"s"})", not_set("url")},
      {R"({"version":"0.6.0","url":null,"signature":"s"})", not_set("url")},
      {R"({"version":"0.6.0","url":"https://u/p"})", not_set("signature")},
      {R"({"url":"https://u/p","signature":"s"})", not_set("version")},
      {R"({"version":"0.6","url":"https://u/p","signature":"s"})",
       "invalid value for `version`: \"0.6\" is not a semantic version such as 1.2.3"},
      {R"({"version":6,"url":"https://u/p","signature":"s"})", "invalid value for `version`: expected a text"},
      {R"({"version":"0.6.0","notes":["a"],"url":"https://u/p","signature":"s"})",
       "invalid value for `notes`: expected a text"},
      {R"({"version":"0.6.0","url":"/relative","signature":"s"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version":"0.6.0","platforms":[],"url":"https://u/p","signature":"s"})",
       "invalid value for `platforms`: expected an object"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":"https://u/l"}})",
       "invalid value for `platforms.linux-x86_64`: expected an object"},
      {R"(["0.6.0"])", "the release JSON could not be read: expected an object"},
      {R"({"version":"0.6.0","pub_date":1760436000,"url":"https://u/p","signature":"s"})",
       bad_date("expected a text")},
      {with_date("2025-10-14"), bad_date(date_form)},
      {with_date("2025-10-14 10:00:00Z"), bad_date(date_form)},
      {with_date("2025-10-14T10:00:00"), bad_date(date_form)},
      {with_date("2025-10-14T10:00:00.Z"), bad_date(date_form)},
      {with_date("2025-10-14T10:00:00+0200"), bad_date(date_form)},
      {with_date("2025-10-14T10:00:00Z "), bad_date(date_form)},
      {with_date("Tue, 14 Oct 2025 10:00:00 +0000"), bad_date(date_form)},
      {with_date("2025-13-14T10:00:00Z"), bad_date("the month is out of range")},
      {with_date("2025-02-29T10:00:00Z"), bad_date("the day is out of range")},
      {with_date("2025-04-31T10:00:00Z"), bad_date("the day is out of range")},
      {with_date("2025-10-14T24:00:00Z"), bad_date("the hour is out of range")},
      {with_date("2025-10-14T10:60:00Z"), bad_date("the minute is out of range")},
      {with_date("2025-10-14T10:00:61Z"), bad_date("the second is out of range")},
      {with_date("2025-10-14T10:00:00+24:00"), bad_date("the offset is out of range")},
  };
  for (const auto& [json, want] : cases) {
    const auto got = read_release_description(json);
    ASSERT_FALSE(got) << json;
    // These cases have no names, so the input itself identifies the one that failed.
    EXPECT_EQ(got.error(), want) << json;
  }
  // The JSON reader's own texts, with their places.
  for (const auto& [json, want] : std::vector<std::pair<std::string, std::string>>{
           {"<html></html>", "the release JSON could not be read: expected value at line 1 column 1"},
           {R"({"version":"0.6.0","version":"0.7.0"})",
            "the release JSON could not be read: duplicate field `version` at line 1 column 28"},
       }) {
    // Column 28 is the closing quote of the second "version" key, so the duplicate is reported as
    // soon as the key has been read, before its value.
    const auto got = read_release_description(json);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error(), want);
  }
}

}  // namespace
}  // namespace zb::platform
