/*
 * Turns JSON text from the account service and the credential store into records, and writes
 * accounts and remembered sign-ins back as JSON. The record constants tie JSON keys to struct
 * members and value readers. Each deserialize function hands its constant to read_whole, which
 * gives the filled record or the failure as text. The serializers don't use the constants: they
 * spell out their keys by hand, so a key renamed on one side must be renamed on the other.
 */
#include "app/account/service_records.hpp"

#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace zb::app {

namespace json = common::json;

namespace {

// Field order is the array form's order and the order a missing field is
// reported in.
const auto kAccount = json::record<Account>(            //
    "Account",                                          //
    json::field("id", &Account::id, json::string),      //
    json::field("email", &Account::email, json::string));

// kAccount serves here as the reader of the nested object, so it must stay defined above:
// constants in one file are initialised from top to bottom.
const auto kAuthResult = json::record<AuthResult>(                                       //
    "AuthResult",                                                                        //
    json::field("access_token", &AuthResult::access_token, json::string),                //
    json::field("refresh_token", &AuthResult::refresh_token, json::optional_string),     //
    json::field("account", &AuthResult::account, kAccount));

// `errors` is the one field the array form may leave off.
const auto kEnvelope = json::record<Envelope>(                          //
    "Envelope",                                                         //
    json::field("message", &Envelope::message, json::string),           //
    json::field("code", &Envelope::code, json::string),                 //
    json::field("errors", &Envelope::errors, json::any).or_default());

// In array form this one-field record is ["abc"], which gives the token "abc".
const auto kLaunchToken = json::record<LaunchToken>(  //
    "LaunchToken",                                    //
    json::field("token", &LaunchToken::token, json::string));

// All four values are kept as plain text; nothing here checks that published_at is a date or that
// manifest_url is a URL.
const auto kRelease = json::record<Release>(                               //
    "Release",                                                             //
    json::field("channel", &Release::channel, json::string),               //
    json::field("version", &Release::version, json::string),               //
    json::field("manifest_url", &Release::manifest_url, json::string),     //
    json::field("published_at", &Release::published_at, json::string));

const auto kSignupPreview = json::record<SignupPreview>(                                     //
    "SignupPreview",                                                                         //
    json::field("provider", &SignupPreview::provider, json::string),                         //
    json::field("display_name", &SignupPreview::display_name, json::optional_string),        //
    json::field("suggested_email", &SignupPreview::suggested_email, json::optional_string));

// Both fields are required, so an entry without a refresh token fails to read and load_remembered
// reports nothing remembered. Both are strings, so swapping the two lines would still compile but
// would exchange them in the array form.
const auto kRemembered = json::record<Remembered>(                     //
    "Remembered",                                                      //
    json::field("email", &Remembered::email, json::string),            //
    json::field("refresh_token", &Remembered::refresh_token, json::string));

// The result type follows from the reader: kAccount gives an Account, kRelease a Release. The
// reader's error object is reduced to its text here, so callers need no JSON reader types.
template <class Read>
auto read_whole(std::string_view text, const Read& read) -> zb::Result<json::read_type_t<Read>, std::string> {
  auto r = json::read_document(text, read);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

zb::Result<Account, std::string> deserialize_account(std::string_view json) {
  return read_whole(json, kAccount);
}
zb::Result<AuthResult, std::string> deserialize_auth_result(std::string_view json) {
  return read_whole(json, kAuthResult);
}
zb::Result<Envelope, std::string> deserialize_envelope(std::string_view json) {
  return read_whole(json, kEnvelope);
}
zb::Result<LaunchToken, std::string> deserialize_launch_token(std::string_view json) {
  return read_whole(json, kLaunchToken);
}
zb::Result<Release, std::string> deserialize_release(std::string_view json) {
  return read_whole(json, kRelease);
}
zb::Result<SignupPreview, std::string> deserialize_signup_preview(std::string_view json) {
  return read_whole(json, kSignupPreview);
}
zb::Result<Remembered, std::string> deserialize_remembered(std::string_view json) {
  return read_whole(json, kRemembered);
}

std::string serialize_account(const Account& account) {
  json::Writer out;
  out.begin_object();
  out.key("id").string(account.id);
  out.key("email").string(account.email);
  out.end_object();
  return std::move(out).take();
}

// load_remembered reads this text back through kRemembered. With a key renamed only here, the next
// load would find nothing remembered.
std::string serialize_remembered(const Remembered& remembered) {
  json::Writer out;
  out.begin_object();
  out.key("email").string(remembered.email);
  out.key("refresh_token").string(remembered.refresh_token);
  out.end_object();
  return std::move(out).take();
}

}  // namespace zb::app
