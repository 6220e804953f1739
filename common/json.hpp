#pragma once
// The launcher's one JSON module: strict reading with fixed fault texts and
// positions, typed record readers, a Value for anything else, and the compact,
// pretty and key-sorted writers. Each part states its promises in its header:
//   json_value.hpp   Value, Array, Object, Member
//   json_reader.hpp  Reader, Error, parse()
//   json_record.hpp  record(), field(), the value kinds, read_document()
//   json_writer.hpp  Writer, write_compact(), write_pretty(), write_sorted()
//
// A record reader:
//
//   namespace json = zb::common::json;
//   struct Account { std::string id, email; };
//   struct AuthResult { std::string access_token; std::optional<std::string> refresh_token; Account account; };
//
//   inline const auto kAccount = json::record<Account>("Account",
//       json::field("id", &Account::id, json::string),
//       json::field("email", &Account::email, json::string));
//   inline const auto kAuthResult = json::record<AuthResult>("AuthResult",
//       json::field("access_token", &AuthResult::access_token, json::string),
//       json::field("refresh_token", &AuthResult::refresh_token, json::optional_string),
//       json::field("account", &AuthResult::account, kAccount));
//
//   json::Result<AuthResult> r = json::read_document(body, kAuthResult);
//   if (!r) show(r.error().text());   // "missing field `email` at line 1 column 42"
//
// Field kinds: json::string, json::string_within(n) (at most n bytes),
// json::optional_string (null or absent: none), json::string_or("x"),
// json::boolean, json::u32, json::u64, json::any (a Value),
// json::string_array, json::sequence(r), json::map(key_parser, r) (with
// `.keys_within(n, long_text)` for bounded keys), json::checked_string(parse,
// "expected text"), json::optional(r), another record, or any lambda
// `json::Result<T>(json::Reader&)`. `.or_default(v)` on a field gives it a
// value when its key is absent and lets the array form end before it.
//
// A document may come from memory or from a json::Source, read piece by
// piece: json::read_document(source, kAuthResult).
//
// Anything else: json::parse(bytes) gives a Value; json::write_compact(v),
// json::write_pretty(v) (the settings-file layout) and json::write_sorted(v)
// (compact, keys ascending, for request bodies) write one; Writer streams.
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
