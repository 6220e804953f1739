#pragma once
// The account-service client: the one road to the account service's HTTPS
// JSON API. Every call sends Accept "application/json" (a bearer token and a
// compact JSON body only where given), reads the whole answer, and either
// decodes it or turns the failure into an ApiError whose `status` is set
// exactly when the service answered outside 200..299. Nothing is retried.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/api_error.hpp"
#include "app/shared/session.hpp"
#include "common/http.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace zb::app {

// A "/" appended unless the text ends in one, then parsed as an absolute URL;
// failure: {"network", "API URL {text}: {parser text}"}.
zb::Result<Api, ApiError> api_new(std::string_view base_text, common::HttpClient http);

// Decodes a 2xx answer's text ("null" for a 204 or an empty body) or gives
// the reader's failure text.
template <class T>
using AnswerDecoder = std::function<zb::Result<T, std::string>(std::string_view)>;

// One call; `path` is relative to the base URL ("auth/login"). Everything but
// the decoding: the text to decode of a 2xx answer ("null" for a 204 or an
// empty body), or the ApiError of any other outcome.
zb::Result<std::string, ApiError> api_request_text(const Api& api, common::HttpMethod method,
                                                   std::string_view path,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<common::json::Value>& body);

// A 2xx answer that did not decode: {"network", "unexpected response from
// {path}: {reader text}"}.
ApiError unexpected_response(std::string_view path, std::string_view reader_text);

// One call decoded by `decode` (a record reader of app/account/service_records.hpp, say).
template <class T>
zb::Result<T, ApiError> api_request(const Api& api, common::HttpMethod method, std::string_view path,
                                    const std::optional<std::string>& bearer,
                                    const std::optional<common::json::Value>& body,
                                    const AnswerDecoder<T>& decode) {
  auto text = api_request_text(api, method, path, bearer, body);
  if (!text) return std::unexpected(std::move(text.error()));
  auto decoded = decode(*text);
  if (!decoded) return std::unexpected(unexpected_response(path, decoded.error()));
  return std::move(*decoded);
}

// Any JSON value is a good answer (the ping, the sign-out).
zb::Result<common::json::Value, ApiError> api_request_value(const Api& api, common::HttpMethod method,
                                                            std::string_view path,
                                                            const std::optional<std::string>& bearer,
                                                            const std::optional<common::json::Value>& body);

}  // namespace zb::app
