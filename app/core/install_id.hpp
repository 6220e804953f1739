#pragma once
// The install id (a random UUID kept in a file), the device name the sign-in
// requests carry, and the start-up ping. None of them can fail or stop the
// start.
#include <filesystem>
#include <optional>
#include <string>

#include "app/account/api.hpp"

namespace zb::app {

// The id in the file when it is a well-formed UUID (kept as written, capitals
// included); otherwise a new lower-case version-4 id, stored when possible by
// replacing the file whole: a link there is replaced, not written through,
// and a failed write leaves the old file.
std::string load_install_id(const std::filesystem::path& file);

// "Zembrithal Launcher (<COMPUTERNAME, else HOSTNAME>)" or "Zembrithal
// Launcher", at most 100 characters.
std::string make_device_name();

// POST launcher/ping {"game_version","install_id","launcher_version"};
// blocks until the answer or the failure, both ignored.
void launcher_ping(const Api& api, const std::string& install_id, const std::string& launcher_version,
                   const std::optional<std::string>& game_version);

}  // namespace zb::app
