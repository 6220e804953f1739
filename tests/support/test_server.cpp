/*
 * Runs the Python test servers as child processes and talks to them in two ways. At start the
 * child prints one "ready" line whose key=value pairs give its ports and CA file; after that
 * everything goes through files in the server's own state folder, with fault switches written to
 * it and request logs read back. ServerProcess owns the child and its pipes, OwnedFolder the
 * folder, and TestServer and TestProxy combine the two. A small JSON reader turns log lines into
 * SeenRequest values, and the last functions give tests a client that trusts the server's CA and a
 * port that refuses connections.
 */
#include "tests/support/test_server.hpp"

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>

namespace zb::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(3);

// Just enough JSON to read what the test server writes.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
// Every number is held as a double, so whole numbers are exact only up to 2^53.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> v;
};

// A recursive descent reader over one text, with i_ as the shared position. A failed read leaves
// i_ where it stopped, so callers give up on the whole document instead of trying another form.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto value = read();
    skip();
    // Text left after the value makes the document invalid, so two values on one line are refused.
    if (!value || i_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  // strchr also finds the terminating zero of its list, so a zero byte in the text has to be ruled
  // out separately or it would count as white space.
  void skip() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) != nullptr && s_[i_] != '\0') ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Moves on only when the whole word matches, and does not skip white space first: string() uses
  // it inside a string, where spaces are content.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Writes one code point as one to four bytes, six bits in each byte after the first. U+20AC
  // takes the three-byte branch: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c give e2 82 ac.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, value, 16);
    // from_chars stops quietly at the first character that is no hex digit, so the end is compared
    // too: "12g4" would otherwise pass as 0x12.
    if (ec != std::errc() || end != s_.data() + i_ + 4) return std::nullopt;
    i_ += 4;
    return static_cast<char32_t>(value);
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto c1 = hex4();
          if (!c1) return std::nullopt;
          char32_t cp = *c1;
          if (cp >= 0xd800 && cp < 0xdc00 && literal("\\u")) {
            auto c2 = hex4();
            if (!c2) return std::nullopt;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*c2 - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The loop ends at the closing quote or at the end of the text; the latter means the string
    // was cut off.
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    return out;
  }
  // Picks the form from the first character after white space. Arrays and objects call back into
  // this method for their parts, so nesting depth is stack depth.
  std::optional<Json> read() {
    skip();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Json{std::move(*text)};
    }
    if (c == '[') {
      ++i_;
      JsonArray items;
      // The empty array is handled here because the loop below demands an item after the bracket
      // and after each comma; that is also why "[1,]" is refused.
      if (eat(']')) return Json{std::move(items)};
      do {
        auto item = read();
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
      return Json{std::move(items)};
    }
    if (c == '{') {
      ++i_;
      JsonObject members;
      if (eat('}')) return Json{std::move(members)};
      do {
        auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        auto value = read();
        if (!value) return std::nullopt;
        // When a key occurs twice, the last value wins.
        members.insert_or_assign(std::move(*key), std::move(*value));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
      return Json{std::move(members)};
    }
    if (literal("true")) return Json{true};
    if (literal("false")) return Json{false};
    if (literal("null")) return Json{nullptr};
    // Only bounds the run of characters a number can have; from_chars decides how much of it is
    // one. For "1-2" it reads 1 and leaves i_ at the minus sign, where the caller then fails.
    std::size_t end = i_;
    while (end < s_.size() && std::strchr("+-.eE0123456789", s_[end]) != nullptr && s_[end] != '\0') ++end;
    double number = 0;
    auto [ptr, ec] = std::from_chars(s_.data() + i_, s_.data() + end, number);
    if (ec != std::errc() || ptr == s_.data() + i_) return std::nullopt;
    i_ = static_cast<std::size_t>(ptr - s_.data());
    return Json{number};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Folds only A to Z, independent of the locale, which is what header names need; bytes outside
// ASCII must match exactly.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A file that cannot be opened gives an empty text, so error messages built from it still work.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing file gives an empty list, which is how a log looks before its first entry or after it
// was cleared.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Replaces the file in one step, so that the server never reads half of it.
void write_atomically(const std::filesystem::path& path, std::string_view text) {
  auto temp = path;
  temp += ".tmp";
  {
    // The inner block closes and thereby flushes the stream before the rename; otherwise the new
    // name could show a file still lacking its last bytes. The temporary file sits beside the
    // target because a rename replaces in one step only within one file system.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, path);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> find_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// Returns 0 when the text is missing or does not start with a number; the callers take 0 as "no
// port".
int to_port(const std::optional<std::string>& text) {
  int port = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), port);
  return port;
}

// Setting -1 makes a second call do nothing, so stop() may run again from the destructor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    // The present folder moves into a local owner, which deletes it at the end of this block; the
    // other's path is taken over and emptied, so that each folder keeps exactly one owner.
    OwnedFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

OwnedFolder::~OwnedFolder() {
  std::error_code ignored;
  // An empty path means nothing is owned, as after a move. Errors are dropped because a destructor
  // must not throw.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_ascii_case_insensitive(n, name)) return v;
  return std::nullopt;
}

std::size_t SeenRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return same_ascii_case_insensitive(h.first, name); }));
}

// Method, path and body must be present as strings. The port and the headers may be missing, but a
// header list that is present must consist of pairs of strings, or the whole request is refused.
std::optional<SeenRequest> parse_seen_request(std::string_view json) {
  auto doc = JsonReader(json).document();
  if (!doc) return std::nullopt;
  const auto* object = std::get_if<JsonObject>(&doc->v);
  if (object == nullptr) return std::nullopt;
  // Treats a missing key and a value of another type alike.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = object->find(key);
    if (it == object->end()) return std::nullopt;
    const auto* s = std::get_if<std::string>(&it->second.v);
    return s != nullptr ? std::optional(*s) : std::nullopt;
  };
  SeenRequest seen;
  auto method = text("method");
  auto path = text("path");
  auto body = text("body");
  if (!method || !path || !body) return std::nullopt;
  seen.method = *method;
  seen.path = *path;
  seen.body = *body;
  if (auto it = object->find("peer_port"); it != object->end())
    if (const auto* n = std::get_if<double>(&it->second.v)) seen.peer_port = static_cast<int>(*n);
  if (auto it = object->find("headers"); it != object->end()) {
    const auto* list = std::get_if<JsonArray>(&it->second.v);
    if (list == nullptr) return std::nullopt;
    for (const auto& item : *list) {
      const auto* pair = std::get_if<JsonArray>(&item.v);
      if (pair == nullptr || pair->size() != 2) return std::nullopt;
      const auto* n = std::get_if<std::string>(&(*pair)[0].v);
      const auto* v = std::get_if<std::string>(&(*pair)[1].v);
      if (n == nullptr || v == nullptr) return std::nullopt;
      seen.headers.emplace_back(*n, *v);
    }
  }
  return seen;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// waits for the child that now belong to this object.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before its pid and pipes are overwritten, as
    // nothing else remembers them.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
  close_fd(input_);  // the server ends at the end of its input
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    // Polls every 10 ms because waitpid has no time limit of its own. A result other than 0 ends
    // the loop: the child was reaped, or there is none to wait for. Past the deadline SIGKILL
    // makes the blocking wait below come to an end, so no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_ = -1;
  // Closed after the child has ended, so that it still has a reader for its output while it shuts
  // down.
  close_fd(output_);
}

std::vector<std::string> fixture_environment() {
  return environment_with({{"ZB_LAUNCHER_VERSION", std::string(kLauncherVersion)}});
}

// Failure is reported as text, with the child's standard error included when it ends early or does
// not get ready in time.
zb::Result<std::pair<ServerProcess, std::vector<std::pair<std::string, std::string>>>, std::string>
ServerProcess::start(const std::filesystem::path& script, const std::vector<std::string>& args,
                     const std::filesystem::path& error_file) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps our pipe ends out of other children. A copy of this input's write end in
  // another child would hold it open, the server would see no end of input, and stop() would have
  // to wait for its kill.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // From here on the object owns our two pipe ends, so the early returns below close them through
  // its destructor.
  ServerProcess process;
  process.input_ = in_pipe[1];
  process.output_ = out_pipe[0];
  int child_in = in_pipe[0];
  int child_out = out_pipe[1];

  std::vector<std::string> argv{python_program(), script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Our copies of the child's ends are closed right after the start, whether it worked or not.
  // With the write end of the output still open here, a child that died would not show as end of
  // file in the loop below.
  auto started = start_child(argv,
                             {ChildFd::from(0, child_in), ChildFd::from(1, child_out),
                              ChildFd::file(2, error_file, O_WRONLY | O_CREAT | O_TRUNC)},
                             fixture_environment());
  ::close(child_in);
  ::close(child_out);
  if (!started) return std::unexpected(started.error());
  // Once the pid is stored, each failed return below also stops the child.
  process.pid_ = *started;

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The ready line may arrive in pieces, so chunks are gathered until a line end appears, and the
  // remaining time is worked out anew for each wait.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(fmt::format("{} did not get ready: {}", script.string(), read_text(error_file)));
    pollfd p{process.output_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(process.output_, buffer, sizeof buffer);
    // Zero bytes mean the child closed its output before it was ready.
    if (n <= 0) return std::unexpected(fmt::format("{} ended: {}", script.string(), read_text(error_file)));
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  if (!line.starts_with("ready ")) return std::unexpected(fmt::format("{} said: {}", script.string(), line));
  std::vector<std::pair<std::string, std::string>> values;
  std::istringstream words_in(line.substr(6));
  for (std::string word; words_in >> word;) {
    // Skips the 6 characters of "ready " and splits each word at its first equals sign: "ready
    // port=4433 ca=/tmp/a=b" gives port 4433 and ca "/tmp/a=b". Values therefore cannot contain
    // spaces, and words without the sign are ignored.
    auto eq = word.find('=');
    if (eq != std::string::npos) values.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return std::pair{std::move(process), std::move(values)};
}

zb::Result<TestServer, std::string> TestServer::start(const std::filesystem::path& script,
                                                      const std::vector<std::string>& extra_args) {
  TestServer server;
  server.state_dir_ = OwnedFolder(make_temp_dir("https-server"));
  const auto& dir = server.state_dir();
  std::vector<std::string> args{"--state", dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto path = script.empty() ? source_dir() / "testing" / "https_server.py" : script;
  auto started = ServerProcess::start(path, args, dir / "server.err");
  // The error text was already copied out of server.err, which matters because the folder is
  // deleted with the local server object on this return.
  if (!started) return std::unexpected(started.error());
  server.process_ = std::move(started->first);
  server.port_ = to_port(find_value(started->second, "port"));
  server.hang_port_ = to_port(find_value(started->second, "hang_port"));
  server.ca_file_ = find_value(started->second, "ca").value_or("");
  // The port and the CA file are required; a missing hang_port is accepted and stays 0.
  if (server.port_ == 0 || server.ca_file_.empty()) return std::unexpected("the test server gave no port or CA");
  return server;
}

std::string TestServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestServer::set_faults(const Faults& f) const {
  std::vector<std::string> fields;
  // Writes a key only when the switch is set, so the server can tell an unset switch from one set
  // to 0. Status 503 with first 2 becomes {"status":503,"first":2}.
  auto number = [&](const char* key, const auto& value) {
    if (value) fields.push_back(fmt::format("\"{}\":{}", key, *value));
  };
  number("status", f.status);
  number("head_delay_ms", f.head_delay_ms);
  number("interim_every_ms", f.interim_every_ms);
  if (f.status_line) fields.push_back(fmt::format("\"status_line\":{}", json_string(*f.status_line)));
  if (f.close_without_answer) fields.emplace_back("\"close_without_answer\":true");
  number("stall_after_bytes", f.stall_after_bytes);
  number("hold_after_bytes", f.hold_after_bytes);
  number("drip_ms", f.drip_ms);
  number("drip_bytes", f.drip_bytes);
  number("cut_after_bytes", f.cut_after_bytes);
  if (f.ignore_range) fields.emplace_back("\"ignore_range\":true");
  if (f.content_range) fields.push_back(fmt::format("\"content_range\":{}", json_string(*f.content_range)));
  number("first", f.first);
  if (!f.paths.empty()) {
    std::vector<std::string> quoted;
    for (const auto& p : f.paths) quoted.push_back(json_string(p));
    fields.push_back(fmt::format("\"paths\":[{}]", fmt::join(quoted, ",")));
  }
  // Doubled braces stand for literal ones in the format. The file is replaced as a whole, so
  // switches from an earlier call do not carry over, and a default Faults writes an empty object.
  set_faults_json(fmt::format("{{{}}}", fmt::join(fields, ",")));
}

void TestServer::set_faults_json(std::string_view json_object) const {
  write_atomically(state_dir() / "faults.json", json_object);
}

// Removing a file that does not exist is no error, so this may be called without faults set.
void TestServer::clear_faults() const { std::filesystem::remove(state_dir() / "faults.json"); }

std::vector<SeenRequest> TestServer::requests() const {
  std::vector<SeenRequest> seen;
  for (const auto& line : read_lines(state_dir() / "requests.log"))
    if (auto request = parse_seen_request(line)) seen.push_back(std::move(*request));
  return seen;
}

void TestServer::clear_requests() const { std::filesystem::remove(state_dir() / "requests.log"); }

zb::Result<TestProxy, std::string> TestProxy::start() {
  TestProxy proxy;
  proxy.state_dir_ = OwnedFolder(make_temp_dir("http-proxy"));
  const auto& dir = proxy.state_dir_.path();
  // The proxy's error file lies in its own state folder, which is declared before the process and
  // so is removed only after the child has stopped.
  auto started = ServerProcess::start(source_dir() / "testing" / "http_proxy.py", {"--state", dir.string()},
                                      dir / "proxy.err");
  if (!started) return std::unexpected(started.error());
  proxy.process_ = std::move(started->first);
  proxy.port_ = to_port(find_value(started->second, "port"));
  if (proxy.port_ == 0) return std::unexpected("the proxy gave no port");
  return proxy;
}

std::string TestProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> TestProxy::log() const { return read_lines(state_dir_.path() / "proxy.log"); }

zb::Result<common::HttpClient, std::string> trusting_client(const TestServer& server) {
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_DIR");
  // Set before the client is built, and left set afterwards: the variables belong to the whole
  // process, so a call with another server replaces the CA for what is built or started later.
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  auto client = common::build_http_client(std::string(kLauncherUserAgent));
  if (!client) return std::unexpected(common::display_with_causes(client.error()));
  return std::move(*client);
}

int closed_port() {
  // Bound without SO_REUSEADDR and never listening: the kernel answers a
  // connection with a reset, and refuses another bind even with that option.
  static const int port = [] {
    // Static so that the descriptor outlives this one-time initializer; closing it would give the
    // port back.
    static common::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, which lets the kernel choose a free one; getsockname
    // then reads back which it was. A failure gives 0, and later calls return that same 0 without
    // another try.
    if (::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

}  // namespace zb::testing
