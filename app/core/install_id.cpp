#include "app/core/install_id.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/capped_read.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kDeviceNamePrefix = "Zembrithal Launcher";
constexpr std::size_t kDeviceNameLimit = 100;
constexpr std::size_t kIdLength = 36;
// Room for the id and any white space around it; more is no id.
constexpr std::size_t kMaxIdFileSize = 4096;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_well_formed_id(std::string_view text) {
  if (text.size() != kIdLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string new_install_id() {
  // sodium_init is idempotent; randombytes_buf serves even when it fails.
  [[maybe_unused]] const int sodium_ready = sodium_init();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  id.reserve(kIdLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

// Replaced whole under a fresh temporary name: whatever stands there (a
// link, a pipe) is replaced, never written through, and a failed write (a
// full disk) leaves the old file as it was.
const common::ReplacePolicy kIdReplace{
    .temp_name = {}, .links = common::ReplaceLinks::entry, .keep_mode = false, .new_mode = 0644};

void store_install_id(const std::filesystem::path& file, std::string_view id) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Unstored, the next start makes another one.
  static_cast<void>(common::replace_file_atomically(file, id, kIdReplace));
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The first `limit` code points; the text is valid UTF-8.
std::string first_code_points(std::string text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) common::next_code_point(text, pos);
  text.resize(pos);
  return text;
}

}  // namespace

std::string load_install_id(const std::filesystem::path& file) {
  // Only a regular file is read, without waiting on the open and never past
  // the cap: a device or an endless file there is simply no id.
  if (auto text = common::read_capped_file(file, kMaxIdFileSize, common::FinalLink::follow);
      text && common::is_valid_utf8(*text)) {
    const std::string_view trimmed = common::trim_white_space(*text);
    if (is_well_formed_id(trimmed)) return std::string(trimmed);
  }
  std::string id = new_install_id();
  store_install_id(file, id);
  return id;
}

std::string make_device_name() {
  auto value = usable_variable("COMPUTERNAME");
  if (!value) value = usable_variable("HOSTNAME");
  // An empty COMPUTERNAME counts as read: HOSTNAME is not tried then.
  if (!value || value->empty()) return std::string(kDeviceNamePrefix);
  std::string name = std::string(kDeviceNamePrefix) + " (" + std::string(*value) + ")";
  return first_code_points(std::move(name), kDeviceNameLimit);
}

void launcher_ping(const Api& api, const std::string& install_id, const std::string& launcher_version,
                   const std::optional<std::string>& game_version) {
  common::json::Value body;
  body.set("game_version", game_version ? common::json::Value(*game_version) : common::json::Value(nullptr));
  body.set("install_id", install_id);
  body.set("launcher_version", launcher_version);
  // Fire and forget: neither the answer nor a failure changes anything.
  static_cast<void>(api_request_value(api, common::HttpMethod::post, "launcher/ping", std::nullopt, body));
}

}  // namespace zb::app
