#pragma once
// Starting other programs: with an argument list and never through a shell,
// every descriptor of the launcher closed in the child (they are all
// close-on-exec), not waited for by the caller. A started program that ends
// is reaped in the background, so none lingers as a zombie.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zb::platform {

// The operating system's message and code: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Starts `program` with exactly `args` (argv[0] is the program as given) in
// the launcher's own working folder and environment. `search_path` looks the
// name up in PATH; otherwise `program` is a path used as it stands. The error
// is os_error_text of the failure to start.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, bool search_path);

}  // namespace zb::platform
