// zb-patch-run: the patch engine from the command line, for trying releases
// by hand and from scripts.
//
//   zb-patch-run MANIFEST_URL INSTALL_DIR --key PUBLIC_KEY [--verify]
//   zb-patch-run - INSTALL_DIR --uninstall
//
// Fetches the manifest and its signature as the launcher does, checks the
// signature with the given key (the base64 key line of a minisign .pub
// file), runs the engine and prints the summary as JSON on the last line of
// standard output. Each progress report goes to standard error as one JSON
// line; a failure ends with the error's text as the last line of standard
// error and exit code 1. Ctrl-C cancels the run. The CA file of SSL_CERT_FILE
// (or SSL_CERT_DIR) is trusted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json_writer.hpp"
#include "common/url.hpp"
#include "zb-patch/install.hpp"
#include "zb-patch/signed_manifest.hpp"
#include "zb-patch/uninstall.hpp"

namespace {

namespace patch = zb::patch;
namespace common = zb::common;

constexpr std::string_view kUsage =
    "usage: zb-patch-run MANIFEST_URL INSTALL_DIR --key PUBLIC_KEY [--verify]\n"
    "       zb-patch-run - INSTALL_DIR --uninstall\n";
constexpr std::string_view kUserAgent = "ZembrithalLauncher/{}";

common::CancelFlag* g_cancel = nullptr;

extern "C" void on_interrupt(int) {
  // A lock-free atomic store: safe in a signal handler.
  if (g_cancel) g_cancel->set();
}

int fail(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", text);
  return 1;
}

int fail(const patch::PatchError& error) { return fail(error.display()); }

struct Args {
  std::string manifest_url;
  std::string install_dir;
  std::optional<std::string> key;
  bool verify = false;
  bool uninstall = false;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--verify") {
      args.verify = true;
    } else if (a == "--uninstall") {
      args.uninstall = true;
    } else if (a == "--key" && i + 1 < argc) {
      args.key = argv[++i];
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  args.manifest_url = positional[0];
  args.install_dir = positional[1];
  if (!args.uninstall && !args.key) return std::nullopt;
  return args;
}

int run_uninstall(const Args& args) {
  auto outcome = patch::uninstall_game_files(args.install_dir);
  if (!outcome) return fail(outcome.error());
  common::json::Writer out;
  out.begin_object();
  out.key("files_removed").number(outcome->files_removed);
  out.key("folder_gone").boolean(outcome->folder_gone);
  out.end_object();
  fmt::print("{}\n", out.text());
  return 0;
}

int run_install(const Args& args) {
  auto manifest_url = common::Url::parse(args.manifest_url);
  if (!manifest_url) return fail(fmt::format("{}: {}", args.manifest_url, manifest_url.error().text()));
  auto client = common::build_http_client(fmt::format(fmt::runtime(kUserAgent), ZB_VERSION));
  if (!client) return fail(patch::download_error(client.error()));

  patch::PatchOptions options = patch::patch_options(args.verify);
  g_cancel = &options.cancel;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  const std::vector<const std::atomic<bool>*> flags{options.cancel.get()};

  const std::vector<std::string> keys{*args.key};
  auto manifest = patch::fetch_signed_manifest(*client, *manifest_url, keys, flags);
  if (!manifest) return fail(manifest.error());

  auto summary = patch::run_patch(*client, args.install_dir, *manifest_url, *manifest, options,
                                  [](patch::Progress p) { fmt::print(stderr, "{}\n", patch::to_json(p)); });
  if (!summary) return fail(summary.error());
  fmt::print("{}\n", patch::to_json(*summary));
  // The run has closed what it wrote and let its lock go: ending here spares
  // freeing, one by one, memory the process gives back whole, which takes a
  // verify of a large release several milliseconds.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  return args->uninstall ? run_uninstall(*args) : run_install(*args);
}
