#pragma once
// The application core's own commands. Each returns the call's one answer.
#include <string>

#include "app/config/config.hpp"
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"

namespace zb::app {


Answer overview(App& app);
Answer save_settings(App& app, const std::string& install_dir, const std::string& channel);
Answer pick_install_dir(App& app, void* window, const std::string& current);
Answer uninstall_launcher(App& app);
Answer cancel_oauth(App& app);
Answer cancel_signup(App& app);

}  // namespace zb::app
