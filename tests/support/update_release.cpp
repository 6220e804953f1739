/*
 * Builds signed launcher releases on a local update server by running the minisign program. A key
 * pair comes first. publish_package() then signs a file with its secret half, and the signature
 * text travels through description_json() into latest.json, while the public half reaches the
 * updater through host_config(). The suite's start_host() runs these steps once and keeps the
 * results in static members, which the cases share, so it has to succeed before host_config() or
 * offer_package() is of use.
 */
#include "tests/support/update_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/updater.hpp"
#include "tests/support/paths.hpp"

namespace zb::testing {

namespace fs = std::filesystem;
using common::UniqueFd;

// Packs three bytes into 24 bits and reads them back as four 6-bit indexes: "Man" is 0x4D616E,
// giving 19, 22, 5, 46 and so "TWFu". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be negative where char is signed, and its sign
    // bits would overwrite the neighbouring bytes.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain, padded with zero bits and "=" to four characters: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (const auto rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// A program that could not be run and one that exits non-zero both come back as an error; the
// latter carries both output streams.
zb::Result<void, std::string> run_minisign(const std::vector<std::string>& args) {
  auto run = run_program("minisign", args, std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (run->exit_status != 0) {
    return std::unexpected(fmt::format("minisign exited with {}: {}{}", run->exit_status, run->out, run->err));
  }
  return {};
}

}  // namespace

zb::Result<UpdateKey, std::string> make_update_key(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path pub = dir / "update.pub";
  const fs::path secret = dir / "update.key";
  // minisign writes the key id of its comment line without leading zeros,
  // so one key in 256 gives a shorter file than the form a launcher build
  // takes (152 characters of base64): such a key is made again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // minisign does not overwrite an existing key pair, so the files of an earlier attempt have to
    // go first.
    fs::remove(pub);
    fs::remove(secret);
    if (auto made = run_minisign({"-G", "-W", "-p", pub.string(), "-s", secret.string()}); !made) {
      return std::unexpected(made.error());
    }
    UpdateKey key{secret, base64(read_file(pub))};
    // Files of 112 to 114 bytes pass, as 38 groups of three make 152 characters; 111 bytes make
    // only 148 and cause another attempt.
    if (key.pubkey.size() == 152) return key;
  }
  return std::unexpected(fmt::format("no key of the usual form: {}", base64(read_file(pub))));
}

zb::Result<TestServer, std::string> start_update_server() {
  return TestServer::start(source_dir() / "testing" / "update_server.py");
}

fs::path release_dir(const TestServer& server) { return server.state_dir() / "release"; }

std::string description_url(const TestServer& server) { return server.url("/launcher/latest.json"); }

zb::Result<PublishedPackage, std::string> publish_package(const TestServer& server, const UpdateKey& key,
                                                          std::string_view name, std::string_view bytes,
                                                          SignatureKind kind) {
  const fs::path dir = release_dir(server) / "packages";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  write_file(file, bytes);
  fs::permissions(file, fs::perms(0755));
  const fs::path signature = dir / fmt::format("{}.minisig", name);
  // With the old signature gone, the text read back below can only come from this signing.
  fs::remove(signature);
  std::vector<std::string> args{"-S", "-s", key.secret_key.string(), "-m", file.string(), "-x", signature.string(),
                                "-t", fmt::format("launcher package {}", name)};
  // With -l minisign signs the file's bytes themselves instead of their BLAKE2b hash.
  if (kind == SignatureKind::legacy) args.emplace_back("-l");
  if (auto signed_ = run_minisign(args); !signed_) {
    return std::unexpected(signed_.error());
  }
  return PublishedPackage{server.url(fmt::format("/launcher/packages/{}", name)), read_file(signature)};
}

void write_description(const TestServer& server, std::string_view json) {
  // In one step: the server may be reading the old one.
  replace_file(release_dir(server) / "latest.json", json);
}

std::string description_json(std::string_view version, const std::optional<std::string>& notes, std::string_view url,
                             std::string_view signature) {
  common::json::Writer out;
  out.begin_object();
  out.key("version").string(version);
  // Absent notes leave the key out, while an empty string still writes it.
  if (notes) out.key("notes").string(*notes);
  out.key("pub_date").string("2025-10-14T10:00:00Z");
  out.key("platforms").begin_object();
  out.key(platform::update_platform_key()).begin_object();
  out.key("url").string(url);
  out.key("signature").string(base64(signature));
  out.end_object();
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

void UpdateHostSuite::start_host(const char* folder_name, std::string_view launcher) {
  auto started = start_update_server();
  ASSERT_TRUE(started) << started.error();
  server_.emplace(std::move(*started));
  // The updater builds its client later; it trusts the test CA from here on.
  ASSERT_TRUE(trusting_client(*server_));
  root_ = make_temp_dir(folder_name);
  auto key = make_update_key(root_ / "key");
  ASSERT_TRUE(key) << key.error();
  key_ = *key;
  auto other = make_update_key(root_ / "other-key");
  ASSERT_TRUE(other) << other.error();
  auto good = publish_package(*server_, key_, "launcher-0.6.0", launcher);
  ASSERT_TRUE(good) << good.error();
  good_ = *good;
  // Same bytes, but signed with a key that host_config() never hands out, so only the signature
  // sets this package apart from good_.
  auto foreign = publish_package(*server_, *other, "launcher-foreign", launcher);
  ASSERT_TRUE(foreign) << foreign.error();
  foreign_ = *foreign;
}

void UpdateHostSuite::TearDownTestSuite() {
  // root_ is still empty when the server failed to start, and then there is no folder to remove.
  if (!root_.empty()) fs::remove_all(root_);
  server_.reset();
}

void UpdateHostSuite::SetUp() {
  ASSERT_TRUE(server_.has_value()) << "the update host did not start";
  server_->clear_faults();
  server_->clear_requests();
}

// Reads server_ and key_, so start_host() must have filled both.
platform::SelfUpdateConfig UpdateHostSuite::host_config(std::string running, std::string user_agent) {
  platform::SelfUpdateConfig c;
  c.endpoint = description_url(*server_);
  c.pubkey = key_.pubkey;
  c.current_version = std::move(running);
  c.user_agent = std::move(user_agent);
  c.http_options.connect_timeout = std::chrono::seconds(5);
  c.http_options.read_timeout = std::chrono::seconds(10);
  return c;
}

void UpdateHostSuite::offer_package(std::string_view version, const std::optional<std::string>& notes,
                                    const PublishedPackage& package) {
  write_description(*server_, description_json(version, notes, package.url, package.signature_file));
}

}  // namespace zb::testing
