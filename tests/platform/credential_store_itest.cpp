// The credential store against a real Secret Service: gnome-keyring-daemon on
// a private session bus with a throw-away HOME, started by this program
// itself (see main). The cases that need another bus (none at all, or one
// whose Secret Service never answers) run in child processes of this program,
// because libsecret keeps its bus connection for the life of a process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/test_server.hpp"

namespace zb::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Its mere presence makes main take the probe path; its value then tells run_probe whether to
// start the frozen service first.
constexpr const char* kProbeVar = "ZB_TEST_SECRET_PROBE";      // "plain" or "frozen": run calls, print results

// ---- child processes ----

using zb::testing::EnvChanges;
using zb::testing::environment_with;

// Nothing here waits for the process by itself, so finish has to be called once for each child
// that was started.
struct Child {
  pid_t pid = -1;
  common::UniqueFd output;  // the child's standard output, when captured

  // Waits for the end; the captured output.
  std::pair<int, std::string> finish() {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reads to the end of the output before waiting for the child, because a child blocked on a
    // full pipe would never exit. An interrupted read is retried and any other error ends the
    // loop. Without capture the descriptor is not valid and the text stays empty.
    while (output.valid() && ((n = ::read(output.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    return {zb::testing::wait_child(pid), text};
  }
};

// Starts argv with the changed environment and throws if the pipe or the process cannot be made.
// Without capture, both descriptors stay -1 and the child gets no replacement for its standard
// output.
Child spawn(std::vector<std::string> argv, const EnvChanges& changes, bool capture) {
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of other children started meanwhile. A copy of the write end
  // held by another child would delay the end of output that finish reads up to.
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The parent's write end goes away when this function returns; if it stayed open, finish would
  // never see the end of the output.
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::vector<zb::testing::ChildFd> child_fds;
  if (capture) child_fds.push_back(zb::testing::ChildFd::from(1, write_end.get()));
  auto started = zb::testing::start_child(argv, child_fds, environment_with(changes));
  if (!started) throw std::runtime_error(started.error());
  Child child;
  child.pid = *started;
  child.output = std::move(read_end);
  return child;
}

// Resolved here in the parent, since under dbus-run-session the link would name another program.
// Unlike argv[0], it does not depend on the working directory.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- probe mode: calls made in a child process, one line of result each ----

// Drops every method call addressed to it: a Secret Service that owns its
// name on the bus and never answers.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming method calls are dropped. Replies still pass, which the RequestName call in
  // start_frozen_service depends on. A filter owns the message it is given, so it must release one
  // that it does not hand on.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// Opens a connection of its own instead of the shared one from g_bus_get_sync, so the filter does
// not touch the connection that client code in the same process uses. The caller owns the returned
// reference.
GDBusConnection* start_frozen_service() {
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address != nullptr ? address : "",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "frozen service: %s\n", error->message);
    // The nonzero exit code makes the parent test fail on its check of the code, before it looks
    // at any probe line.
    std::exit(98);
  }
  // Added before the name is requested, so no call can arrive at the name unfiltered. GDBus would
  // answer such a call with an error of its own, and the client would not have to wait.
  g_dbus_connection_add_filter(connection, drop_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call itself fails, so a failed call and a refused name are both caught by the
  // one check below.
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1 /* primary owner */) {
    std::fprintf(stderr, "frozen service: could not own org.freedesktop.secrets\n");
    std::exit(98);
  }
  return connection;
}

// Prints "<call>\t<milliseconds>\t<ok|error>\t<text>" for each call named
// in the arguments (read, write, delete).
int run_probe(int argc, char** argv) {
  // main calls this only when the variable is set, and that is a precondition: a string_view
  // cannot be made from a null pointer.
  GDBusConnection* frozen =
      std::string_view(std::getenv(kProbeVar)) == "frozen" ? start_frozen_service() : nullptr;
  // The calls run in the order of the arguments, in one process. Any word other than read or write
  // is taken as delete.
  for (int i = 1; i < argc; ++i) {
    const std::string_view call = argv[i];
    const auto start = std::chrono::steady_clock::now();
    zb::Result<std::string, std::string> outcome;
    if (call == "read") {
      auto r = read_credential("zb-test", "probe");
      // A missing entry is a success and prints as "none", so it differs from a failed read, which
      // prints the error text.
      outcome = r ? zb::Result<std::string, std::string>(r->value_or("none")) : std::unexpected(r.error());
    } else if (call == "write") {
      auto r = write_credential("zb-test", "probe", "secret");
      outcome = r ? zb::Result<std::string, std::string>("") : std::unexpected(r.error());
    } else {
      auto r = delete_credential("zb-test", "probe");
      outcome = r ? zb::Result<std::string, std::string>("") : std::unexpected(r.error());
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s\t%lld\t%s\t%s\n", argv[i], static_cast<long long>(ms), outcome ? "ok" : "error",
                outcome ? outcome->c_str() : outcome.error().c_str());
  }
  if (frozen != nullptr) g_object_unref(frozen);
  return 0;
}

struct ProbeLine {
  std::string call;
  std::chrono::milliseconds took{};
  bool ok = false;
  std::string text;
};

// Reverses the output format of run_probe. The line "read, 12, ok, none", with tabs between the
// parts, gives call "read", 12 ms, ok true and text "none".
std::vector<ProbeLine> parse_probe_output(std::string_view output) {
  std::vector<ProbeLine> lines;
  while (!output.empty()) {
    auto line = output.substr(0, output.find('\n'));
    // The minimum covers a last line without a newline, where size + 1 would go past the end.
    output.remove_prefix(std::min(output.size(), line.size() + 1));
    std::vector<std::string> fields;
    // Splits off only three fields and leaves the rest as the text, so tabs within an error
    // message survive. A line with too few tabs yields empty fields, and an empty time makes
    // std::stoll throw.
    for (std::size_t i = 0; i < 3; ++i) {
      auto tab = line.find('\t');
      fields.emplace_back(line.substr(0, tab));
      line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    lines.push_back({fields[0], std::chrono::milliseconds(std::stoll(fields[1])), fields[2] == "ok", std::string(line)});
  }
  return lines;
}

// ---- the tests, inside the private session ----

constexpr std::string_view kService = "net.zembrithal.test";

// The items the Secret Service holds for one address, with their labels,
// asked over D-Bus directly rather than through libsecret.
struct StoredItem {
  std::string object_path;
  std::string label;
};

// Returns a reply that the caller must unref, or null after recording a test failure. The failure
// is not fatal, so callers have to handle null. Each call gives up after 5000 ms.
GVariant* call_secret_service(const char* path, const char* interface, const char* method, GVariant* args,
                              const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus == nullptr ? nullptr
                                   : g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                                                 method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                                 5000, nullptr, &error);
  if (bus != nullptr) g_object_unref(bus);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::vector<StoredItem> stored_items(const std::string& service, const std::string& user) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "user", user.c_str());
  // Building the argument tuple consumes the builder, so it needs no clearing afterwards.
  GVariant* found = call_secret_service("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"));
  std::vector<StoredItem> items;
  if (found == nullptr) return items;
  GVariantIter *unlocked = nullptr, *locked = nullptr;
  g_variant_get(found, "(aoao)", &unlocked, &locked);
  // SearchItems answers with two lists. Both are counted, so an item in a locked collection is not
  // overlooked.
  for (GVariantIter* paths : {unlocked, locked}) {
    const gchar* path = nullptr;
    // The "&o" format lends a pointer into the reply instead of copying, so the path is copied
    // into the item while found is still held.
    while (g_variant_iter_next(paths, "&o", &path)) {
      StoredItem item{path, ""};
      // The property arrives wrapped in a variant, which is unwrapped first. If this call fails,
      // the item is still listed with an empty label, so the count stays right.
      if (GVariant* label = call_secret_service(path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"),
                                                G_VARIANT_TYPE("(v)"))) {
        GVariant* value = nullptr;
        g_variant_get(label, "(v)", &value);
        item.label = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(label);
      }
      items.push_back(std::move(item));
    }
    g_variant_iter_free(paths);
  }
  g_variant_unref(found);
  return items;
}

// The stored text or none; a failed read fails the test.
std::optional<std::string> stored(std::string_view service, std::string_view user) {
  auto read = read_credential(service, user);
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(read.has_value()) << read.error();
  return read ? *read : std::nullopt;
}

TEST(CredentialStore, WritesReadsReplacesAndDeletes) {
  // The tests share one keyring, so each uses user names of its own. The check for none that
  // follows relies on this.
  const std::string user = "round-trip";
  ASSERT_EQ(stored(kService, user), std::nullopt);

  ASSERT_TRUE(write_credential(kService, user, "first").has_value());
  EXPECT_EQ(stored(kService, user), "first");

  // A second write replaces the item instead of adding another one; it lands
  // in the login keyring (the default collection), under the launcher's label.
  ASSERT_TRUE(write_credential(kService, user, "second").has_value());
  EXPECT_EQ(stored(kService, user), "second");
  // Reading the text back cannot show whether an older item was left beside the new one; counting
  // the items on the bus does.
  auto items = stored_items(std::string(kService), user);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(items[0].object_path, StartsWith("/org/freedesktop/secrets/collection/login/"));
  EXPECT_EQ(items[0].label, "Zembrithal Launcher sign-in");

  // Neighbours differing in one attribute are other entries.
  ASSERT_TRUE(write_credential(kService, "neighbour", "theirs").has_value());
  EXPECT_EQ(stored("net.zembrithal.other", user), std::nullopt);
  EXPECT_EQ(stored(kService, user), "second");

  ASSERT_TRUE(delete_credential(kService, user).has_value());
  EXPECT_EQ(stored(kService, user), std::nullopt);
  EXPECT_EQ(stored(kService, "neighbour"), "theirs");
}

TEST(CredentialStore, SecretTextComesBackByteForByte) {
  // The raw string keeps its backslashes, so the first secret contains escape sequences as JSON
  // text would. The last one is 3003 bytes, with a distinct ending that would reveal a cut.
  const std::vector<std::string> secrets{
      R"({"email":"a\"b\\c\nd@example.com","refresh_token":"r"})",
      "Grüße, 日本語, 🎮",
      "  leading and trailing blanks\t\n",
      std::string(3000, 'x') + "end",
  };
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const auto user = fmt::format("text-{}", i);
    ASSERT_TRUE(write_credential(kService, user, secrets[i]).has_value()) << i;
    EXPECT_EQ(stored(kService, user), secrets[i]) << i;
  }
}

TEST(CredentialStore, MissingEntryReadsAsNoneAndDeletesWithoutError) {
  auto read = read_credential(kService, "never-written");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, std::nullopt);
  auto removed = delete_credential(kService, "never-written");
  EXPECT_TRUE(removed.has_value()) << removed.error();
}

TEST(CredentialStore, TextWithNulCharacterIsRefusedNotCut) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full 12 characters; a plain literal would end at the NUL. The read
  // that follows shows that the shortened "before" was not stored either.
  EXPECT_FALSE(write_credential(kService, "nul", "before\0after"sv).has_value());
  EXPECT_EQ(stored(kService, "nul"), std::nullopt);
  // The same rule holds for the attributes: cut at the NUL, these names would address a different
  // entry.
  EXPECT_FALSE(write_credential(kService, "nul\0x"sv, "v").has_value());
  EXPECT_FALSE(read_credential("net.zembrithal\0.test"sv, "nul").has_value());
}

TEST(CredentialStore, WithoutSessionBusEveryCallFailsAtOnce) {
  testing::OwnedFolder dir(testing::make_temp_dir("no-bus"));
  // The folder exists but the socket path inside it does not, so connecting fails immediately. One
  // process can make all three calls because none of them waits.
  auto child = spawn({self_path(), "write", "read", "delete"},
                     {{kProbeVar, "plain"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "missing").string()}},
                     true);
  auto [code, output] = child.finish();
  ASSERT_EQ(code, 0) << output;
  auto lines = parse_probe_output(output);
  ASSERT_EQ(lines.size(), 3u) << output;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.ok) << line.call;
    EXPECT_THAT(line.text, HasSubstr("Could not connect")) << line.call;
    // Half the deadline leaves room for a slow machine and still tells a prompt failure from a
    // timeout.
    EXPECT_LT(line.took, kCredentialDeadline / 2) << line.call;  // an error, not the deadline
  }
}

TEST(CredentialStore, FrozenSecretServiceGivesAnErrorAtTheDeadline) {
  // One process per call, side by side: each gets its own bus and waits out
  // its own deadline.
  std::vector<Child> children;
  // All three are started before any is waited for, so the test takes about one deadline instead
  // of three. dbus-run-session sets the bus address that start_frozen_service then reads.
  for (const char* call : {"read", "write", "delete"})
    children.push_back(spawn({"dbus-run-session", "--", self_path(), call}, {{kProbeVar, "frozen"}}, true));
  for (auto& child : children) {
    auto [code, output] = child.finish();
    ASSERT_EQ(code, 0) << output;
    auto lines = parse_probe_output(output);
    ASSERT_EQ(lines.size(), 1u) << output;
    const auto& line = lines[0];
    EXPECT_FALSE(line.ok) << line.call;
    EXPECT_EQ(line.text, "Operation was cancelled") << line.call;
    // The lower limit proves that the call really waited, with 100 ms of slack for timing. The
    // upper one allows 5 seconds for a loaded machine.
    EXPECT_GE(line.took, kCredentialDeadline - std::chrono::milliseconds(100)) << line.call;
    EXPECT_LT(line.took, kCredentialDeadline + std::chrono::seconds(5)) << line.call;
  }
}

}  // namespace
}  // namespace zb::platform

int main(int argc, char** argv) {
  using namespace zb::platform;
  // Must come first: a probe child runs on a missing or separate bus by design, and must neither
  // be moved into the private session nor run the tests.
  if (std::getenv(kProbeVar) != nullptr) return run_probe(argc, argv);
  // The process outside the session only starts the program again inside it and passes on the exit
  // code; the tests run in that second process.
  if (!zb::testing::in_secret_session()) return zb::testing::rerun_in_secret_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
