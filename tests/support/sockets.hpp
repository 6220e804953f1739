#pragma once
// What this process holds of the loopback TCP connections to one of its own
// listeners, as the kernel reports it (/proc/net/tcp), and how many threads
// it runs: for tests that check that idle peers cost no thread or
// descriptor each.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zb::testing {

// Connections accepted from the IPv4 listener at `port` whose descriptors
// this process holds (not counting the listener, nor the connecting ends).
std::size_t accepted_connections(std::uint16_t port);
// Connections waiting in that listener's queue; none when nothing listens.
std::optional<std::size_t> accept_queue_length(std::uint16_t port);
// The threads of this process.
std::size_t thread_count();

}  // namespace zb::testing
