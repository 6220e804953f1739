#pragma once
// The launcher's release description as the update endpoint publishes it,
// and the order of versions: functions of text alone, reading no file and
// asking no server.
//
// The release description (the endpoint's JSON object):
//   version    required; semantic version, optionally with a leading "v"
//   notes      optional text
//   pub_date   optional RFC 3339 date and time
//   platforms  optional object; its "linux-x86_64" entry holds url and
//              signature; without platforms, url and signature stand at the top
//   url        the package's absolute address
//   signature  the package's minisign signature: the text of the .minisig
//              file that `minisign -S` writes, or that text in standard
//              base64 (one line, as release publishers usually put it)
// Versions are ordered by semantic-versioning precedence: a pre-release
// sorts before its release (0.6.0-rc.1 < 0.6.0, and is offered to 0.5.5),
// build metadata is ignored (0.5.5+2 is not newer than 0.5.5).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zb::platform {

// "linux-x86_64" on this build's architecture.
std::string_view update_platform_key();

// A release newer than the running launcher.
struct LauncherRelease {
  std::string version;  // as the description gives it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // as the description gives it
};

// A description read; `newer` is decided later, against the running version.
zb::Result<LauncherRelease, std::string> read_release_description(std::string_view json);

// Semantic-versioning precedence; the error names the version that is none.
zb::Result<bool, std::string> is_newer_version(std::string_view announced, std::string_view running);

// Whether `version` is a semantic version (a leading "v" allowed); the error
// names it: "\"0.6\" is not a semantic version such as 1.2.3".
zb::Result<void, std::string> check_semantic_version(std::string_view version);

}  // namespace zb::platform
