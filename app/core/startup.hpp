#pragma once
// The start of the application when no command-line mode ran: everything
// the commands share, made once, in a fixed order. The settings file is
// rewritten at start only when it gave no install folder.
#include <expected>
#include <memory>
#include <string>

#include "app/config/config.hpp"
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"
#include "common/result.hpp"

namespace zb::app {

// The application-data folder's name under the roaming folder.
inline constexpr std::string_view kAppIdentifier = "net.zembrithal.launcher";


// Builds the App; the error is the text that stops the start. Starts the
// start-up ping on the App's runtime and does not wait for it.
zb::Result<std::unique_ptr<App>, std::string> setup_app(std::shared_ptr<AppHandle> handle);

}  // namespace zb::app
