/*
 * Renders an HttpError as one line of text: a fixed phrase for its kind, the URL if known, then,
 * on request, its causes.
 */
#include "common/http.hpp"

#include <fmt/format.h>

namespace zb::common {
namespace {

std::string_view kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::builder: return "builder error";
    case HttpErrorKind::request: return "error sending request";
    case HttpErrorKind::redirect: return "error following redirect";
    case HttpErrorKind::body: return "request or response body error";
    case HttpErrorKind::decode: return "error decoding response body";
    case HttpErrorKind::upgrade: return "error upgrading connection";
  }
  // Reached only if the kind holds a value outside the enumerators, since every case returns.
  return "error sending request";
}

}  // namespace

std::string HttpError::display() const {
  // Tests presence, not content: an empty URL still yields "for url ()".
  if (!url) return std::string(kind_text(kind));
  return fmt::format("{} for url ({})", kind_text(kind), *url);
}

std::string display_with_causes(const HttpError& error) {
  std::string text = error.display();
  // Without a URL, causes {"a", "b"} on a request error give "error sending request: a: b"; no
  // causes leaves display() unchanged.
  for (const auto& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace zb::common
