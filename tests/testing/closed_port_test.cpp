// The refusing port the tests hand out as an address nobody answers on: it
// must stay refused while test programs run side by side, so no server of
// theirs may take it meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(ClosedPort, RefusesConnectionsAndNoOtherSocketCanTakeIt) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    common::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(port);
    EXPECT_NE(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
  }
  // A server of another test, binding as the Python fixtures do.
  common::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in at = loopback(port);
  EXPECT_NE(::bind(server.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
      << "another socket took port " << port;
  EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
}

}  // namespace
}  // namespace zb::testing
