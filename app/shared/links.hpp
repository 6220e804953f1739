#pragma once
// Opening web pages in the player's browser: only https pages of the
// website, handed to the desktop's opener (xdg-open) with no shell between.
#include <expected>
#include <string>
#include <string_view>

#include "app/shared/api_error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace zb::app {

// The website's domain, a build setting ("zembrithal.com").
std::string website_domain();

// Starts the desktop's URL opener with the URL's text as its one argument;
// the error is the start failure's text.
zb::Result<void, std::string> open_in_browser(const common::Url& url);

// The page command: {"invalid_link", "Only {domain} pages can be opened."}
// or {"open_failed", "Could not open your browser: {}"}.
zb::Result<void, ApiError> open_link(std::string_view url);

}  // namespace zb::app
