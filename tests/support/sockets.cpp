/*
 * Answers questions about this process's sockets and threads by reading /proc anew on each call,
 * with no state kept between calls. Connection counts come from joining two views: the rows of the
 * kernel's TCP table and the socket inodes behind this process's own descriptors. The results are
 * snapshots, so a test that waits for a change has to ask again.
 */
#include "tests/support/sockets.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zb::testing {

namespace {

namespace fs = std::filesystem;

// The state column is hexadecimal text, so a listener (state 10) is compared as "0A".
constexpr std::string_view kListen = "0A";

struct Row {
  std::uint16_t local_port = 0;
  std::string state;
  std::size_t receive_queue = 0;  // for a listener: the connections waiting to be accepted
  std::string inode;
};

std::vector<Row> tcp_rows() {
  std::vector<Row> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.find(':');
    const auto queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    // Ports and queue sizes are hexadecimal: a local address ending in ":1F90" gives port 8080,
    // and queues "00000000:00000002" give a receive queue of 2.
    rows.push_back(Row{static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), state,
                       static_cast<std::size_t>(std::stoul(queues.substr(queue_colon + 1), nullptr, 16)), inode});
  }
  return rows;
}

// "socket:[123]" of every descriptor of this process, as "123".
std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    // The prefix has 8 characters and the bracket one more: "socket:[123]" has 12, so 12 - 9 = 3
    // are kept from position 8.
    if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

std::size_t accepted_connections(std::uint16_t port) {
  const auto own = own_socket_inodes();
  std::size_t count = 0;
  for (const Row& row : tcp_rows()) {
    // A connecting end has this port as its remote one, so the local port leaves it out; the inode
    // test leaves out sockets held by other processes.
    if (row.local_port == port && row.state != kListen && own.contains(row.inode)) ++count;
  }
  return count;
}

std::optional<std::size_t> accept_queue_length(std::uint16_t port) {
  for (const Row& row : tcp_rows()) {
    if (row.local_port == port && row.state == kListen) return row.receive_queue;
  }
  return std::nullopt;
}

std::size_t thread_count() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace zb::testing
