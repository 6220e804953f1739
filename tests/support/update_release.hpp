#pragma once
// Launcher releases for the self-update tests, made with the real minisign
// tool: an update key pair, signed packages in the folder that
// testing/update_server.py serves under /launcher/, and the release
// description beside them.
// Nothing here checks a release: a test may publish one the updater refuses.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "platform/updater.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

struct UpdateKey {
  std::filesystem::path secret_key;
  std::string pubkey;  // base64 of the two-line public-key file, as the launcher is configured
};

// A key pair without password (minisign -G -W) in a fresh folder `dir`.
zb::Result<UpdateKey, std::string> make_update_key(const std::filesystem::path& dir);

std::string base64(std::string_view bytes);

// testing/update_server.py; its release folder is release_dir(server).
zb::Result<TestServer, std::string> start_update_server();
std::filesystem::path release_dir(const TestServer& server);
// The release description's address on that server.
std::string description_url(const TestServer& server);

struct PublishedPackage {
  std::string url;            // where the server hands it out
  std::string signature_file; // the .minisig text that minisign -S wrote
};

enum class SignatureKind { prehashed, legacy };

// Writes `bytes` to packages/`name` of the release folder (mode 0755) and
// signs it with `key` (minisign's default kind unless told otherwise).
zb::Result<PublishedPackage, std::string> publish_package(const TestServer& server, const UpdateKey& key,
                                                          std::string_view name, std::string_view bytes,
                                                          SignatureKind kind = SignatureKind::prehashed);

// Replaces latest.json with this text.
void write_description(const TestServer& server, std::string_view json);

// {"version", "notes" (when given), "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}} with the signature in base64.
std::string description_json(std::string_view version, const std::optional<std::string>& notes,
                             std::string_view url, std::string_view signature);

// A suite over one update host for all its cases: testing/update_server.py,
// trusted by this process's clients (and the programs it starts), an update
// key in a temporary folder of the suite's, and two packages that hold the
// same launcher: launcher-0.6.0 signed with that key, launcher-foreign with
// another. Each case starts with the server's faults and requests cleared.
class UpdateHostSuite : public ::testing::Test {
 protected:
  // From the suite's SetUpTestSuite; `folder_name` names the temporary
  // folder, `launcher` is the packages' bytes.
  static void start_host(const char* folder_name, std::string_view launcher);
  static void TearDownTestSuite();
  void SetUp() override;

  // The updater's configuration against the host, with timeouts that only a
  // hang reaches.
  static platform::SelfUpdateConfig host_config(std::string running, std::string user_agent);
  // Publishes a description that offers `package` as `version`.
  static void offer_package(std::string_view version, const std::optional<std::string>& notes,
                            const PublishedPackage& package);

  static inline std::optional<TestServer> server_;
  static inline std::filesystem::path root_;
  static inline UpdateKey key_;
  static inline PublishedPackage good_, foreign_;
};


}  // namespace zb::testing
