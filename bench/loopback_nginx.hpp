#pragma once
// nginx on loopback for the benchmarks: HTTPS with a certificate of the test
// CA (testing/test_ca.py), files served from one folder, HTTP/1.1 as nginx
// serves it out of the box. The server is a child of the bench and gets
// SIGTERM when the bench ends, however it ends.
//
// nginx is a Debian package; install_nginx() installs it with apt-get when it
// is missing, as scripts/install-deps does for the build's packages. Only the
// benchmarks need it, so install-deps does not list it. Where an init system
// runs, Debian starts its own nginx service on installation; the benchmarks
// never use that one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::bench {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";

namespace nginx_detail {

// Runs words[0] (searched in PATH) with its output appended to `log`; the exit status.
inline int run_logged(const std::vector<std::string>& words, const std::filesystem::path& log) {
  // Made before the fork: the child of a process with threads may only make system calls.
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A loopback port nothing listens on at the moment of asking.
inline int free_port() {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace nginx_detail

// Installs the nginx package unless its program is there; apt-get's output
// goes to `log`.
inline common::Result<void, std::string> install_nginx(const std::filesystem::path& log) {
  if (::access(kNginxProgram, X_OK) == 0) return {};
  fmt::print("  nginx is missing: installing the Debian package (apt-get, output in {})\n", log.string());
  std::vector<std::string> sudo;
  if (::geteuid() != 0) sudo.push_back("sudo");
  const auto apt = [&](std::vector<std::string> words) {
    words.insert(words.begin(), sudo.begin(), sudo.end());
    return nginx_detail::run_logged(words, log);
  };
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  if (apt({"apt-get", "update", "-q"}) != 0) return std::unexpected("apt-get update failed");
  if (apt({"apt-get", "install", "-y", "-q", "--no-install-recommends", "nginx"}) != 0)
    return std::unexpected("apt-get install nginx failed");
  if (::access(kNginxProgram, X_OK) != 0) return std::unexpected(fmt::format("{} is still missing", kNginxProgram));
  return {};
}

class LoopbackNginx {
 public:
  // Serves `root` at https://127.0.0.1:PORT/ with pki/server.pem and
  // pki/server.key (a folder of testing/test_ca.py); its configuration and
  // logs go to `state`, which must exist.
  static common::Result<LoopbackNginx, std::string> start(const std::filesystem::path& root,
                                                          const std::filesystem::path& pki,
                                                          const std::filesystem::path& state) {
    namespace fs = std::filesystem;
    fs::create_directories(state / "temp");
    // The port may be taken between asking and nginx's bind: try a few.
    std::string why = "no free port";
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = nginx_detail::free_port();
      if (port <= 0) continue;
      const auto conf = state / "nginx.conf";
      std::ofstream(conf) << config(root, pki, state, port);
      const std::string prefix = state.string() + "/";
      const std::string error_log = (state / "error.log").string();
      const std::string stderr_log = (state / "stderr.log").string();
      LoopbackNginx server;
      server.port_ = port;
      server.pid_ = ::fork();
      if (server.pid_ < 0) return std::unexpected("fork failed");
      if (server.pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err_fd = ::open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (null_fd < 0 || err_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
          ::_exit(127);
        ::execl(kNginxProgram, kNginxProgram, "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Up when it accepts a connection; gone when it has ended (a taken port).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(server.pid_, &status, WNOHANG) == server.pid_) {
          server.pid_ = -1;
          why = fmt::format("nginx ended at start: see {}", (state / "error.log").string());
          break;
        }
        if (nginx_detail::accepts(port)) return server;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (server.pid_ > 0) return std::unexpected("nginx did not listen within 20 s");
    }
    return std::unexpected(why);
  }

  LoopbackNginx(LoopbackNginx&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), port_(std::exchange(other.port_, 0)) {}
  LoopbackNginx& operator=(LoopbackNginx&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      port_ = std::exchange(other.port_, 0);
    }
    return *this;
  }
  LoopbackNginx(const LoopbackNginx&) = delete;
  LoopbackNginx& operator=(const LoopbackNginx&) = delete;
  ~LoopbackNginx() { stop(); }

  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

  void stop() {
    if (pid_ <= 0) return;
    // SIGTERM: nginx's fast shutdown, which ends its workers too.
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  LoopbackNginx() = default;

  static std::string config(const std::filesystem::path& root, const std::filesystem::path& pki,
                            const std::filesystem::path& state, int port) {
    const auto temp = (state / "temp").string();
    // Run as root, nginx would hand its workers to "nobody", who may not read the build tree.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    return fmt::format(
        "daemon off;\n"
        "master_process on;\n"
        "worker_processes auto;\n"
        "{user}"
        "pid {state}/nginx.pid;\n"
        "error_log {state}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on;\n"
        "  keepalive_requests 1000000;\n"
        "  client_body_temp_path {temp}/body;\n"
        "  proxy_temp_path {temp}/proxy;\n"
        "  fastcgi_temp_path {temp}/fastcgi;\n"
        "  uwsgi_temp_path {temp}/uwsgi;\n"
        "  scgi_temp_path {temp}/scgi;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port} ssl;\n"
        "    ssl_certificate {pki}/server.pem;\n"
        "    ssl_certificate_key {pki}/server.key;\n"
        "    root {root};\n"
        "  }}\n"
        "}}\n",
        fmt::arg("user", user), fmt::arg("state", state.string()), fmt::arg("temp", temp), fmt::arg("port", port),
        fmt::arg("pki", pki.string()), fmt::arg("root", root.string()));
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zb::bench
