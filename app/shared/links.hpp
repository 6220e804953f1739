#pragma once
// Opening web pages in the player's browser: only https pages of the
// website, handed to the desktop's opener (xdg-open) with no shell between.
// An opener that fails soon after its start (no browser on the machine, none
// that takes the page) counts as a browser that could not be opened; one
// still running by then counts as opened, for a browser started in the
// foreground keeps it running as long as it is open.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/api_error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "platform/process.hpp"

namespace zb::app {

// How long after its start the opener's failure is taken into account.
inline constexpr std::chrono::seconds kOpenerGrace{2};

// The website's domain, a build setting ("zembrithal.com").
std::string website_domain();

// Starts the desktop's URL opener with the URL's text as its one argument
// and returns at once; the error is the start failure's text.
zb::Result<platform::StartedProgram, std::string> start_browser(const common::Url& url);

// The opener's failure, once it ended with one within kOpenerGrace of its
// start; waits for that at most.
std::optional<std::string> browser_failure(const platform::StartedProgram& opener);

// start_browser, then browser_failure: the error is the start failure's
// text or the opener's failure.
zb::Result<void, std::string> open_in_browser(const common::Url& url);

// The page command: {"invalid_link", "Only {domain} pages can be opened."}
// or {"open_failed", "Could not open your browser: {}"}.
zb::Result<void, ApiError> open_link(std::string_view url);

}  // namespace zb::app
