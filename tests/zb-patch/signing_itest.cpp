// The signature address, optional fetches against the local HTTPS server, and
// manifest signatures made by the real minisign tool.
#include "zb-patch/signing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using common::Url;

// The suffix joins the path, and the query and fragment follow it with their escapes untouched:
// "m.json?token=a%2Fb" becomes "m.json.minisig?token=a%2Fb". An address with no path counts as
// having "/", which gives "/.minisig".
TEST(SignatureUrl, AppendsToThePathOnly) {
  struct Case {
    const char* manifest;
    const char* signature;
  } cases[] = {
      {"https://cdn.example/live/1.4.0/manifest.json", "https://cdn.example/live/1.4.0/manifest.json.minisig"},
      {"https://cdn.example/live/1.4.0/manifest.json?token=a%2Fb&x=1#f",
       "https://cdn.example/live/1.4.0/manifest.json.minisig?token=a%2Fb&x=1#f"},
      {"https://cdn.example:8443/a%20b/m.json", "https://cdn.example:8443/a%20b/m.json.minisig"},
      {"https://cdn.example", "https://cdn.example/.minisig"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.manifest);
    ASSERT_TRUE(url) << c.manifest;
    EXPECT_EQ(signature_url(*url).href(), c.signature);
  }
}

class FetchOptional : public testing::TrustedServerSuite {
 protected:
  // Dereferences the parse result unchecked, so the path given must form a valid address behind
  // the server's own.
  Url url(std::string_view path) { return *Url::parse(server_->url(path)); }
};

// Three outcomes are kept apart: a body, a success that holds no value for a file that is not
// there, and an error for other statuses or an answer over the size cap.
TEST_F(FetchOptional, BodyAbsenceAndStatusFailures) {
  fs::create_directories(server_->files_dir() / "live");
  std::ofstream(server_->files_dir() / "live" / "manifest.json") << "{\"format\":1}";

  auto found = fetch_optional(*client_, url("/files/live/manifest.json"), kManifestSizeLimit);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->value_or("<none>"), "{\"format\":1}");

  // Only manifest.json was written above, so the server has no such file. A manifest without a
  // signature is thus an answer the caller can act on, not a failed download.
  auto missing = fetch_optional(*client_, url("/files/live/manifest.json.minisig"), kSignatureSizeLimit);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  // 599 has no registered reason phrase, so the text carries a placeholder. The 70000-byte body
  // arrives with a good status and fails only because it exceeds the 65536 bytes allowed by the
  // limit passed below.
  struct Case {
    const char* path;
    std::string text;
  } failures[] = {
      {"/status/500", "download failed: " + server_->url("/status/500") + ": HTTP 500 Internal Server Error"},
      {"/status/403", "download failed: " + server_->url("/status/403") + ": HTTP 403 Forbidden"},
      {"/status/599", "download failed: " + server_->url("/status/599") + ": HTTP 599 <unknown status code>"},
      {"/bytes/70000", "download failed: " + server_->url("/bytes/70000") + ": answer is larger than 65536 bytes"},
  };
  for (const auto& c : failures) {
    auto r = fetch_optional(*client_, url(c.path), kSignatureSizeLimit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Http);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Exactly at the cap is still whole.
  auto at_cap = fetch_optional(*client_, url("/bytes/65536"), kSignatureSizeLimit);
  ASSERT_TRUE(at_cap && at_cap->has_value());
  EXPECT_EQ((*at_cap)->size(), 65536u);
}

// Nothing listens on the port, so the request fails before there is any HTTP status, yet the error
// has the same kind as a bad status. Only the start of the text is compared, because the cause
// after it comes from the layers below.
TEST_F(FetchOptional, TransportFailureCarriesTheClientText) {
  const std::string url = fmt::format("https://127.0.0.1:{}/m.json", testing::closed_port());
  auto r = fetch_optional(*client_, *Url::parse(url), kManifestSizeLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Http);
  EXPECT_TRUE(r.error().display().starts_with(
      fmt::format("download failed: error sending request for url ({}): ", url)))
      << r.error().display();
}

// The flag is already set when the fetch starts and the server holds its answer back for 5000 ms,
// so the result has to come from the flag. It must be told apart from a transport failure by its
// kind.
TEST_F(FetchOptional, CancelFlagEndsTheWait) {
  testing::Faults faults;
  faults.head_delay_ms = 5000;
  server_->set_faults(faults);
  std::atomic<bool> cancel{true};
  auto r = fetch_optional(*client_, url("/echo"), kManifestSizeLimit, {&cancel});
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // delay on the server.
  server_->clear_faults();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Cancelled);
}

// Keys and signatures made by the real minisign tool in a temporary folder.
class ManifestSignature : public ::testing::Test {
 protected:
  // Runs once for the suite, as the tests only read these files. The order matters: both key pairs
  // and the manifest must exist before the signing commands use them. -W makes keys without a
  // password, so signing needs no prompt.
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("signing");
    run("minisign -G -W -p k.pub -s k.key");
    run("minisign -G -W -p other.pub -s other.key");
    testing::write_file(dir_ / "manifest.json", kManifest);
    run("minisign -S -s k.key -m manifest.json -x good.minisig -t 'file:manifest.json version:1.4.0'");
    // -l signs the manifest's bytes directly, where the default signs a hash of them. The key and
    // the bytes are the right ones, so only the format can cause a refusal.
    run("minisign -S -l -s k.key -m manifest.json -x legacy.minisig -t legacy");
    run("minisign -S -s other.key -m manifest.json -x other.minisig -t other");
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
  }
  // Commands run inside the temporary folder, so they can use bare file names. With stdin at
  // /dev/null an unexpected prompt meets end of file instead of hanging the run. A failed ASSERT
  // leaves only this function, not its caller.
  static void run(const std::string& command) {
    const std::string line = "cd '" + dir_.string() + "' && " + command + " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  static std::string read(const char* name) { return testing::read_file(dir_ / name); }
  // The bare key line of a public-key file.
  static std::string key(const char* pub) {
    // The first line of the file is a comment. The key is what stands between the first and second
    // newline, taken without either.
    std::string text = read(pub);
    auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  // The span only views the string, which must outlive it.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  static constexpr const char* kManifest = "{\"format\":1,\"version\":\"1.4.0\"}";
  static inline fs::path dir_;
};

TEST_F(ManifestSignature, OnlyThePreHashedSignatureOfTheTrustedKeyOverTheExactBytesVerifies) {
  const std::string manifest = kManifest;
  std::string changed = manifest;
  // Index 2 is the "f" of "format", so the length stays the same and one byte differs.
  changed[2] = 'F';
  std::string edited_comment = read("good.minisig");
  // Both texts are 13 characters long. The manifest and its own signature stay intact; what fails
  // is the second signature, which covers the trusted comment.
  edited_comment.replace(edited_comment.find("version:1.4.0"), 13, "version:9.9.9");
  const std::string mismatch = "the update could not be verified (the signature does not match the launcher's key)";

  struct Case {
    const char* what;
    std::string message, signature;
    std::vector<std::string> keys;
    std::string expected;  // empty: verifies
  } cases[] = {
      {"good", manifest, read("good.minisig"), {key("k.pub")}, ""},
      {"second key of two", manifest, read("good.minisig"), {key("other.pub"), key("k.pub")}, ""},
      {"legacy", manifest, read("legacy.minisig"), {key("k.pub")}, mismatch},
      {"another key", manifest, read("other.minisig"), {key("k.pub")}, mismatch},
      {"one changed byte", changed, read("good.minisig"), {key("k.pub")}, mismatch},
      {"edited trusted comment", manifest, edited_comment, {key("k.pub")}, mismatch},
      {"no key", manifest, read("good.minisig"), {}, mismatch},
      {"damaged base64", manifest, "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n", {key("k.pub")},
       "the update could not be verified (unreadable signature: Invalid encoding in minisign data)"},
      {"bad key", manifest, read("good.minisig"), {"not a key", key("k.pub")},
       "the update could not be verified (bad trusted key: Invalid encoding in minisign data)"},
  };
  for (const auto& c : cases) {
    // An empty key list verifies nothing. A well-formed key that does not match lets the next one
    // be tried, but an unreadable key ends the check with its own error, even with the right key
    // after it.
    auto r = verify_manifest_signature(bytes(c.message), c.signature, c.keys);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), PatchError::Kind::Unverified) << c.what;
      EXPECT_EQ(r.error().display(), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace zb::patch
