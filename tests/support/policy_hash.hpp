#pragma once
// The content-security-policy source that allows one inline script or
// style by its content ('sha256-<base64>'), computed apart from the
// launcher's own packing tool.
#include <string>
#include <string_view>

namespace zb::testing {

std::string sha256_source(std::string_view text);

}  // namespace zb::testing
