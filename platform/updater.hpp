#pragma once
// The launcher's self-update: asks one endpoint for the published release,
// downloads the package, checks its minisign signature and puts it in place
// of the running executable, then starts it.
//
// Guarantees:
// - Nothing is written before the whole package is in memory and its
//   signature verified with the configured key: install() only takes a
//   VerifiedPackage, which only verify() makes.
// - The executable is replaced in one rename of a fresh file beside it
//   (0755, synced before the rename, the folder synced after): a crash leaves
//   the old or the new launcher, never a part of one. The running process
//   keeps its old file.
// - The new launcher gets the running one's arguments, without a shell.
// - The file replaced is the one the running launcher was started from, also
//   when another launcher instance has replaced it meanwhile.
// - The facility has an HTTP client of its own; every failure is a text for
//   the player.
// - A temporary file that a killed attempt left beside the executable is
//   removed by the next check or install; one that a running attempt of
//   another instance is writing is left alone.
// Not guaranteed: that the new launcher runs well; that a killed attempt
// leaves nothing until the next check.
//
// The endpoint answers with a release description (release_description.hpp),
// or 204 for no release.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/minisign.hpp"
#include "common/result.hpp"
#include "platform/release_description.hpp"

namespace zb::platform {

struct SelfUpdateConfig {
  std::string endpoint;         // https URL of the release description
  std::string pubkey;           // base64 of a two-line minisign public-key file (152 characters)
  std::string current_version;  // the running launcher's version
  std::string user_agent;
  // The file to replace and start; the running executable when unset.
  std::optional<std::filesystem::path> executable;
  common::HttpClientOptions http_options = {};
};

// Package bytes whose signature verified; made only by Updater::verify.
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

class Updater {
 public:
  // Fails when the key, the running version or the HTTP client is unusable.
  static zb::Result<Updater, std::string> create(SelfUpdateConfig config);

  // None when the endpoint announces nothing newer than the running version.
  // Removes the temporary files of earlier attempts first.
  zb::Result<std::optional<LauncherRelease>, std::string> check() const;

  // The whole package, in memory.
  zb::Result<std::string, std::string> download(const LauncherRelease& release) const;

  // The package against the release's signature and the configured key.
  zb::Result<VerifiedPackage, std::string> verify(const LauncherRelease& release, std::string package) const;

  // Replaces the executable, starts it with this process's arguments, then
  // calls `end_process(0)`; the caller decides how this process ends. Nothing
  // is started, nor `end_process` called, when this fails. Once an install
  // has succeeded, every later one in this process fails: the new launcher
  // is already running.
  zb::Result<void, std::string> install(const VerifiedPackage& package,
                                        const std::function<void(int exit_code)>& end_process) const;

 private:
  Updater(SelfUpdateConfig config, common::MinisignPublicKey key, common::HttpClient http)
      : config_(std::move(config)), key_(key), http_(std::move(http)) {}

  SelfUpdateConfig config_;
  common::MinisignPublicKey key_;
  common::HttpClient http_;
};

}  // namespace zb::platform
