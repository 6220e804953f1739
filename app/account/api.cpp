/*
 * Carries out one request to the account service and sorts its outcome into a text to decode or an
 * ApiError. api_request_text joins the path to the base URL, sends, gathers head and body through
 * the handlers and judges the status. api_request, a template in the header, feeds that text to a
 * decoder, and api_request_value uses it for plain JSON. Base URLs come from api_new, whose
 * trailing slash the joining relies on.
 */
#include "app/account/api.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/account/service_records.hpp"
#include "common/error_text.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::app {

namespace json = common::json;

namespace {

// Marks failures that carry no status: a URL that does not parse, a transport failure, a body cut
// short and a 2xx text that does not decode.
constexpr std::string_view kNetworkCode = "network";
constexpr std::string_view kHttpErrorCode = "http_error";

// The first string of the first array, visiting keys in ascending byte
// order; the envelope's own message when there is none.
std::string envelope_message(Envelope envelope) {
  if (const json::Object* errors = envelope.errors.as_object()) {
    std::vector<const json::Member*> entries;
    entries.reserve(errors->size());
    for (const auto& member : *errors) entries.push_back(&member);
    // Sorting pointers leaves the object itself untouched. With errors {"password": ["Too short"],
    // "email": ["Taken"]} the email entry comes first and the result is Taken, whatever order the
    // service wrote them in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* entry : entries) {
      const json::Array* items = entry->value.as_array();
      // Entries that are no array, or arrays without a string, are passed over and the search goes
      // on with the next key.
      if (items == nullptr) continue;
      for (const auto& item : *items)
        if (const std::string* text = item.as_string()) return *text;
    }
  }
  return std::move(envelope.message);
}

ApiError error_with_status(std::string code, std::string message, std::uint16_t status) {
  return ApiError{std::move(code), std::move(message), status};
}

}  // namespace

zb::Result<Api, ApiError> api_new(std::string_view base_text, common::HttpClient http) {
  std::string text(base_text);
  // Without the trailing "/" a relative path would replace the last segment.
  if (text.empty() || text.back() != '/') text.push_back('/');
  auto parsed = common::Url::parse(text);
  if (!parsed) {
    return std::unexpected(new_api_error(kNetworkCode, fmt::format("API URL {}: {}", text, parsed.error().text())));
  }
  return Api{std::move(*parsed), std::move(http)};
}

ApiError unexpected_response(std::string_view path, std::string_view reader_text) {
  return new_api_error(kNetworkCode, fmt::format("unexpected response from {}: {}", path, reader_text));
}

zb::Result<std::string, ApiError> api_request_text(const Api& api, common::HttpMethod method,
                                                   std::string_view path,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<common::json::Value>& body) {
  auto url = api.base_url.join(path);
  if (!url) return std::unexpected(new_api_error(kNetworkCode, fmt::format("{}: {}", path, url.error().text())));

  common::HttpRequest request;
  request.method = method;
  request.url = url->href();
  request.headers.emplace_back("Accept", "application/json");
  // The client sends it as the Authorization header and never logs headers.
  request.bearer_token = bearer;
  if (body) request.json_body = json::write_sorted(*body);

  common::HttpResponse response;
  bool head_arrived = false;
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    head_arrived = true;
    response.head = head;
    return common::Flow::proceed;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return common::Flow::proceed;
  };
  auto outcome = api.http.send(request, handlers);
  if (!outcome) {
    // Once the head is in, a failure is a broken body: the client's text
    // alone, and no status even for an error answer.
    if (head_arrived) return std::unexpected(new_api_error(kNetworkCode, outcome.error().display()));
    return std::unexpected(new_api_error(kNetworkCode, common::download_failed_text(outcome.error())));
  }

  const std::uint16_t status = response.head.status;
  if (status >= 200 && status <= 299) {
    // An empty text is not valid JSON, so it becomes null here. A decoder that accepts any value,
    // as for the sign-out, then succeeds, while a record reader decides for itself about null.
    if (status == 204 || response.body.empty()) return std::string("null");
    return std::move(response.body);
  }
  // Any other status is an error answer and travels with the error, because
  // refresh_refused_for_good and signup_error_message decide by it.
  auto envelope = deserialize_envelope(response.body);
  if (!envelope) {
    return std::unexpected(error_with_status(
        std::string(kHttpErrorCode),
        fmt::format("The account service answered HTTP {}.", common::status_text(status)), status));
  }
  // Moved out before the envelope is handed on: function arguments have no fixed order of
  // evaluation, so doing both in one call could read a code already moved away.
  std::string code = std::move(envelope->code);
  return std::unexpected(error_with_status(std::move(code), envelope_message(std::move(*envelope)), status));
}

zb::Result<common::json::Value, ApiError> api_request_value(const Api& api, common::HttpMethod method,
                                                            std::string_view path,
                                                            const std::optional<std::string>& bearer,
                                                            const std::optional<common::json::Value>& body) {
  // The reader's error is reduced to its text because api_request adds the path and builds the
  // ApiError around it.
  const AnswerDecoder<json::Value> decode = [](std::string_view text) -> zb::Result<json::Value, std::string> {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
  };
  return api_request(api, method, path, bearer, body, decode);
}

}  // namespace zb::app
