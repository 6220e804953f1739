// Must not build: the call drops its result. Built by the test
// common_dropped_result with the build's own compile options.
#include "common/result.hpp"

namespace {

zb::Result<void, int> fallible() { return {}; }

}  // namespace

int main() {
  static_cast<void>(fallible());  // an explicit discard is allowed
  fallible();
}
