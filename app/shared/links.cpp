#include "app/shared/links.hpp"

#include <fmt/format.h>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace zb::app {

std::string website_domain() { return ZB_WEBSITE_DOMAIN; }

zb::Result<platform::StartedProgram, std::string> start_browser(const common::Url& url) {
  // One argument, no shell: the URL's text never meets a command line parser.
  return platform::start_watched("xdg-open", {url.href()}, /*search_path=*/true);
}

std::optional<std::string> browser_failure(const platform::StartedProgram& opener) {
  return opener.failure_by(opener.started_at() + kOpenerGrace);
}

zb::Result<void, std::string> open_in_browser(const common::Url& url) {
  auto opener = start_browser(url);
  if (!opener) return std::unexpected(std::move(opener.error()));
  if (auto failed = browser_failure(*opener)) return std::unexpected(std::move(*failed));
  return {};
}

zb::Result<void, ApiError> open_link(std::string_view url) {
  const std::string domain = website_domain();
  const auto refuse = [&] {
    return std::unexpected(new_api_error("invalid_link", fmt::format("Only {} pages can be opened.", domain)));
  };
  // The argument goes to the parser untouched; only the parser's own rules
  // drop blanks and controls.
  auto parsed = common::Url::parse(url);
  if (!parsed) return refuse();
  if (parsed->scheme() != "https") return refuse();
  // The host as the parser wrote it, byte for byte: IP addresses, other
  // subdomains and longer names that merely end in the domain all differ.
  const auto host = parsed->host();
  if (!host || (*host != domain && *host != "www." + domain)) return refuse();
  // The parser already dropped :443.
  if (parsed->port()) return refuse();
  if (!parsed->username().empty() || !parsed->password().empty()) return refuse();
  // The normalised form is what the browser gets, not the text as sent.
  if (auto started = open_in_browser(*parsed); !started)
    return std::unexpected(new_api_error("open_failed", fmt::format("Could not open your browser: {}", started.error())));
  return {};
}

}  // namespace zb::app
