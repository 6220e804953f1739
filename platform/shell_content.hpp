#pragma once
// What the shell's answer to a page-file request carries besides the bytes:
// the content type, taken from the file's name, and the security policy of
// an HTML page, completed with that page's hashes. Pure text work.
#include <string>
#include <string_view>
#include <vector>

namespace zb::platform {

// By the name's last extension, ASCII case ignored: html, js, css, svg, jpg,
// png, woff2, txt, json and a few more; "application/octet-stream" for any
// other name.
std::string_view content_type_for(std::string_view key);

bool is_html(std::string_view key);

// The policy with each hash appended to its script-src directive. A policy
// without one gets a script-src made of its default-src sources and the
// hashes, so that adding hashes never takes a source away.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace zb::platform
