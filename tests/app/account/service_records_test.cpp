// The account-service records: each record's fields, forms and optional
// parts, and the exact failure texts (with positions) that reach the player.
#include "app/account/service_records.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace zb::app {
namespace {

namespace json = common::json;

// One table row: the text to read and either the record or the exact error text it must give.
template <class T>
struct Case {
  std::string_view input;
  zb::Result<T, std::string> want;
};

// The result names no record type, so the same call converts to the failed side of a Result for
// whichever T the table holds.
std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// T must be named at the call, because a braced list of cases gives the compiler nothing to deduce
// it from; Read is deduced from the function passed.
template <class T, class Read>
void check_table(Read read, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    // Adds the input to each failure message below, which otherwise would not tell the rows apart.
    SCOPED_TRACE(c.input);
    auto got = read(c.input);
    // Both sides must agree on success before either is dereferenced. A mismatch ends the whole
    // table, so later rows go unchecked until it is mended, while a wrong value or text further
    // down lets the loop continue.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? std::string("read") : got.error());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST(AccountServiceRecords, AuthResult) {
  // Two expected records serve most rows, since object or array form, key order and white space
  // must not change the outcome. A refresh token that is absent and one that is null both read as
  // none.
  const AuthResult with_refresh{"t", "r", {"1", "e"}};
  const AuthResult without_refresh{"t", std::nullopt, {"1", "e"}};
  // Columns count from 1 and name the last character read. A missing field is reported at the
  // closing brace of its own object: for the missing `email`, column 44 is the inner brace, not
  // the outer one at 45. A duplicate is reported at the end of the second key, a wrong scalar at
  // its last character, but a wrong sequence just before its bracket, hence column 6 for one
  // opening at 7. An optional field may be left out of an object, yet the array form needs all
  // three elements.
  check_table<AuthResult>(deserialize_auth_result, {
      {R"({"refresh_token": "r", "account": {"id": "1", "email": "e"}, "access_token": "t"})", with_refresh},
      {R"({"access_token": "t", "account": {"id": "1", "email": "e"}})", without_refresh},
      {R"({"access_token": "t", "refresh_token": null, "account": {"id": "1", "email": "e"}})", without_refresh},
      {R"(["t", null, ["1", "e"]])", without_refresh},
      {R"(["t", "r", {"email": "e", "id": "1"}])", with_refresh},
      {" \t\r\n[\"t\", null, [\"1\", \"e\"]] \n", without_refresh},
      {R"({"access_token": "a", "refresh_token": null, "account": ["1", "e"], "extra": [1, {"deep": true}]})",
       AuthResult{"a", std::nullopt, {"1", "e"}}},
      // Keys are compared after unescaping.
      {R"({"access\u005ftoken": "t", "account": ["1", "e"]})", without_refresh},
      {R"({"access_token": "a", "account": {"id": "1"}})", error("missing field `email` at line 1 column 44")},
      {R"({"Access_token": "t", "account": ["1", "e"]})",
       error("missing field `access_token` at line 1 column 44")},
      {R"({"account": ["1", "e"]})", error("missing field `access_token` at line 1 column 23")},
      {R"({"access_token": "t", "access_token": "u", "account": ["1", "e"]})",
       error("duplicate field `access_token` at line 1 column 36")},
      {R"({"access_token": "t", "refresh_token": 5, "account": ["1", "e"]})",
       error("invalid type: integer `5`, expected a string at line 1 column 40")},
      {R"({"access_token": "t", "account": 5})",
       error("invalid type: integer `5`, expected struct Account at line 1 column 34")},
      {R"(["t", null])", error("invalid length 2, expected struct AuthResult with 3 elements at line 1 column 11")},
      {R"(["t", ["1", "e"]])", error("invalid type: sequence, expected a string at line 1 column 6")},
      {R"(["t", null, ["1", "e"], 1])", error("trailing characters at line 1 column 25")},
      {R"(["t", null, ["1", "e"],])", error("trailing comma at line 1 column 24")},
      {R"({"access_token": "t", "account": ["1", "e"]} x)", error("trailing characters at line 1 column 46")},
      {"null", error("invalid type: null, expected struct AuthResult at line 1 column 4")},
      {"", error("EOF while parsing a value at line 1 column 0")},
      {"{\"access_token\": \"t\",\n \"account\": [\"1\"]}",
       error("invalid length 1, expected struct Account with 2 elements at line 2 column 17")},
  });
}

TEST(AccountServiceRecords, Account) {
  // Both fields are required text, so null is refused here although AuthResult takes it for its
  // refresh token. The rows also fix the word used for each wrong JSON type. A map is reported
  // before its brace: in the `email` row the brace stands at column 22 and the error says 21.
  check_table<Account>(deserialize_account, {
      {R"({"id": "1", "email": "e"})", Account{"1", "e"}},
      {R"(["1", "e"])", Account{"1", "e"}},
      {R"({"id": 5, "email": "e"})", error("invalid type: integer `5`, expected a string at line 1 column 8")},
      {R"({"id": null, "email": "e"})", error("invalid type: null, expected a string at line 1 column 11")},
      {R"({"id": "1", "email": {}})", error("invalid type: map, expected a string at line 1 column 21")},
      {R"(["1"])", error("invalid length 1, expected struct Account with 2 elements at line 1 column 5")},
      {R"("text")", error("invalid type: string \"text\", expected struct Account at line 1 column 6")},
      {"true", error("invalid type: boolean `true`, expected struct Account at line 1 column 4")},
      {"1.5", error("invalid type: floating point `1.5`, expected struct Account at line 1 column 3")},
  });
}

TEST(AccountServiceRecords, Envelope) {
  // The errors part is kept as a JSON value and not given a shape, so an object, a plain string
  // and null must all come through unchanged.
  const json::Value email_errors = json::Value::object({{"email", json::Value::array({"x"})}});
  // Absent and null `errors` give equal records. Unlike the optional fields of AuthResult, this
  // one may also be dropped from the array form: two elements are enough, though the message for a
  // single element still speaks of 3. A body that is not JSON, such as an HTML page, fails at its
  // first character.
  check_table<Envelope>(deserialize_envelope, {
      {R"({"message": "m", "code": "c"})", Envelope{"m", "c", nullptr}},
      {R"({"message": "m", "code": "c", "errors": null})", Envelope{"m", "c", nullptr}},
      {R"({"errors": {"email": ["x"]}, "code": "c", "message": "m"})", Envelope{"m", "c", email_errors}},
      {R"({"message": "m", "code": "c", "errors": "kept as it is"})", Envelope{"m", "c", "kept as it is"}},
      {R"(["m", "c"])", Envelope{"m", "c", nullptr}},
      {R"(["m", "c", {"email": ["x"]}])", Envelope{"m", "c", email_errors}},
      {R"({"code": "c"})", error("missing field `message` at line 1 column 13")},
      {R"({"message": "m"})", error("missing field `code` at line 1 column 16")},
      {R"({"message": "m", "message": "n", "code": "c"})", error("duplicate field `message` at line 1 column 26")},
      {R"({"message": "m", "code": 401})", error("invalid type: integer `401`, expected a string at line 1 column 28")},
      {R"(["m"])", error("invalid length 1, expected struct Envelope with 3 elements at line 1 column 5")},
      {R"(["m", "c", null, 1])", error("trailing characters at line 1 column 18")},
      {"<html></html>", error("expected value at line 1 column 1")},
  });
}

TEST(AccountServiceRecords, LaunchTokenReleaseAndSignupPreview) {
  // With one field the message says "1 element" in the singular. A surplus element is reported
  // where it begins: in the two-element row "y" starts at column 7.
  check_table<LaunchToken>(deserialize_launch_token, {
      {R"({"token": "x"})", LaunchToken{"x"}},
      {R"(["x"])", LaunchToken{"x"}},
      {"[]", error("invalid length 0, expected struct LaunchToken with 1 element at line 1 column 2")},
      {R"(["x", "y"])", error("trailing characters at line 1 column 7")},
      {"{}", error("missing field `token` at line 1 column 2")},
  });

  const Release live{"live", "1.2.0", "https://cdn.example/live/1.2.0/manifest.json", "2024-05-01T10:00:00Z"};
  // Unknown keys such as `notes` are skipped, even when they hold an array. The publishing time
  // stays text, so a number is refused, at its last digit in column 87.
  check_table<Release>(deserialize_release, {
      {R"({"channel": "live", "version": "1.2.0", "manifest_url": "https://cdn.example/live/1.2.0/manifest.json",
           "published_at": "2024-05-01T10:00:00Z", "notes": ["new map"]})",
       live},
      {R"(["live", "1.2.0", "https://cdn.example/live/1.2.0/manifest.json", "2024-05-01T10:00:00Z"])", live},
      {R"({"channel": "live", "version": "1.2.0", "manifest_url": "u", "published_at": 1714557600})",
       error("invalid type: integer `1714557600`, expected a string at line 1 column 87")},
      {R"({"channel": "live", "manifest_url": "u", "published_at": "p"})",
       error("missing field `version` at line 1 column 61")},
      {R"(["live", "1.2.0", "u"])",
       error("invalid length 3, expected struct Release with 4 elements at line 1 column 22")},
      {"null", error("invalid type: null, expected struct Release at line 1 column 4")},
  });

  // Only the provider is required in the object form, but an array must carry all three elements,
  // with null standing for an absent one. Null is the sole substitute for text in the optional
  // fields; false is an error.
  check_table<SignupPreview>(deserialize_signup_preview, {
      {R"({"provider": "discord"})", SignupPreview{"discord", std::nullopt, std::nullopt}},
      {R"({"provider": "steam", "display_name": "Ann", "suggested_email": null})",
       SignupPreview{"steam", "Ann", std::nullopt}},
      {R"(["steam", null, "a@b.c"])", SignupPreview{"steam", std::nullopt, "a@b.c"}},
      {R"(["steam"])", error("invalid length 1, expected struct SignupPreview with 3 elements at line 1 column 9")},
      {R"({"display_name": "Ann"})", error("missing field `provider` at line 1 column 23")},
      {R"({"provider": "steam", "display_name": false})",
       error("invalid type: boolean `false`, expected a string at line 1 column 43")},
  });
}

TEST(AccountServiceRecords, Remembered) {
  check_table<Remembered>(deserialize_remembered, {
      {R"({"email":"e","refresh_token":"r"})", Remembered{"e", "r"}},
      {R"(["e", "r"])", Remembered{"e", "r"}},
      // Unlike a sign-in answer, the remembered sign-in needs its token.
      {R"({"email":"e","refresh_token":null})", error("invalid type: null, expected a string at line 1 column 33")},
      {R"({"email":"e"})", error("missing field `refresh_token` at line 1 column 13")},
  });
}

TEST(AccountServiceRecords, WrittenCompactAndReadBack) {
  // The written form has no white space and a fixed key order, `id` before `email`; both are
  // compared as exact text.
  EXPECT_EQ(serialize_account({"1", "e"}), R"({"id":"1","email":"e"})");
  EXPECT_EQ(serialize_remembered({"e", "r"}), R"({"email":"e","refresh_token":"r"})");

  // Covers each kind of character the writer treats differently: quote and backslash, two-byte
  // UTF-8 letters, a newline and a control byte. When editing, note that a hex escape swallows any
  // hex digit that follows it; the `l` and `v` after these escapes are not hex digits.
  const Account odd{"a\"b\\c", "\xC3\xA9l\xC3\xA8ve@ex.fr\n\x01"};
  const std::string text = serialize_account(odd);
  EXPECT_EQ(text, "{\"id\":\"a\\\"b\\\\c\",\"email\":\"\xC3\xA9l\xC3\xA8ve@ex.fr\\n\\u0001\"}");
  EXPECT_EQ(deserialize_account(text), odd);

  const Remembered remembered{"\xC3\xA9@ex.fr", "tok\"en"};
  // Compares the record only after a full round trip, so this check does not depend on how the
  // quote was escaped.
  EXPECT_EQ(deserialize_remembered(serialize_remembered(remembered)), remembered);
}

}  // namespace
}  // namespace zb::app
