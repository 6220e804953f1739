#pragma once
// The outcome of a wait or a transfer that a stop request ended; shared by
// the task runtime and the HTTP client.

namespace zb::common {

struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

}  // namespace zb::common
