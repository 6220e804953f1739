#pragma once
// The local test servers of testing/, run as child processes for one test
// program: the HTTPS test server (testing/https_server.py or a script built
// on it) and the logging HTTP proxy (testing/http_proxy.py).
// start() returns once the server listens; the object stops the server when
// it goes away, and a server whose parent died ends by itself (its standard
// input reaches end of file). Each server gets a fresh folder of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"

namespace zb::testing {

// One request as the test server saw it: a line of its log, or the answer of
// its /echo endpoint.
struct SeenRequest {
  std::string method;
  std::string path;  // with the query
  int peer_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

std::optional<SeenRequest> parse_seen_request(std::string_view json);

// The fault switches of testing/https_server.py; unset ones are off.
struct Faults {
  std::optional<int> status = {};                       // answer every request with this status
  std::optional<int> head_delay_ms = {};                // wait before the answer's head
  std::optional<std::uint64_t> stall_after_bytes = {};  // hang after this many body bytes (0: after the head)
  std::optional<std::uint64_t> hold_after_bytes = {};   // wait after this many body bytes until the switch is gone
  std::optional<int> drip_ms = {};                      // one piece of the body every drip_ms
  std::optional<int> drip_bytes = {};                   // the piece size when dripping (default 1)
  std::optional<std::uint64_t> cut_after_bytes = {};    // close the connection after this many body bytes
  bool ignore_range = false;                            // answer Range requests with 200 and the whole body
  std::optional<std::string> content_range = {};        // send this Content-Range on 206 answers
  std::vector<std::string> paths = {};                  // apply only to paths with one of these prefixes
  std::optional<int> interim_every_ms = {};             // during head_delay_ms, a 103 answer at each interval
  std::optional<std::string> status_line = {};          // send this as the status line
  bool close_without_answer = false;                    // read the request, then close the connection unanswered
  std::optional<int> first = {};                        // apply only to the first N requests of each path
};

// This process's environment as the fixtures get it: with
// ZB_LAUNCHER_VERSION, the launcher's version that testing/account_service.py
// expects in the user agent.
std::vector<std::string> fixture_environment();

// A running child process; stops it (end of its input, then SIGKILL) on
// destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Runs `script args...` with the fixtures' Python with its standard error in `error_file` and
  // waits for its first line, which must start with "ready "; returns the
  // key=value pairs of that line.
  static zb::Result<std::pair<ServerProcess, std::vector<std::pair<std::string, std::string>>>, std::string>
  start(const std::filesystem::path& script, const std::vector<std::string>& args,
        const std::filesystem::path& error_file);

  void stop();

 private:
  int pid_ = -1;
  int input_ = -1;   // our end of the child's standard input
  int output_ = -1;  // our end of the child's standard output
};

// A folder removed with everything in it when the owner goes away.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFolder(OwnedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestServer {
 public:
  // `script` may be any server built on testing/https_server.py.
  static zb::Result<TestServer, std::string> start(const std::filesystem::path& script = {},
                                                   const std::vector<std::string>& extra_args = {});

  int port() const { return port_; }
  // A port that accepts TCP connections and never speaks.
  int hang_port() const { return hang_port_; }
  std::string base_url() const;                 // "https://127.0.0.1:{port}"
  std::string url(std::string_view path) const; // base_url() + path
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // ca_file() under its subject hash, for SSL_CERT_DIR.
  std::filesystem::path ca_dir() const { return ca_file_.parent_path() / "certs"; }
  const std::filesystem::path& state_dir() const { return state_dir_.path(); }
  std::filesystem::path files_dir() const { return state_dir() / "files"; }

  // Takes effect from the next request on.
  void set_faults(const Faults& faults) const;
  void set_faults_json(std::string_view json_object) const;
  void clear_faults() const;

  std::vector<SeenRequest> requests() const;
  void clear_requests() const;

 private:
  OwnedFolder state_dir_;  // declared first: removed after the server stopped
  ServerProcess process_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  int hang_port_ = 0;
};

// A client of the launcher's kind that trusts the server's test CA: the CA
// variables of this process are pointed at it first (this machine sets them
// to the system store), so children started later trust it too.
zb::Result<common::HttpClient, std::string> trusting_client(const TestServer& server);

// A loopback port that refuses connections for the life of this program: a
// socket of ours stays bound to it without listening, so no other socket
// (of this program or another) can take it meanwhile. The same port each call.
int closed_port();

class TestProxy {
 public:
  static zb::Result<TestProxy, std::string> start();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"
  // One line per request: "CONNECT host:port" or "GET http://...".
  std::vector<std::string> log() const;

 private:
  OwnedFolder state_dir_;
  ServerProcess process_;
  int port_ = 0;
};

}  // namespace zb::testing
