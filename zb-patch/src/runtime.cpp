#include "zb-patch/runtime.hpp"

namespace zb::patch {

common::Runtime& runtime_here() {
  if (common::Runtime* rt = common::current_runtime()) return *rt;
  // Tools and tests call the engine from plain threads. Never destroyed: its
  // threads may still be finishing abandoned work when the process exits.
  static common::Runtime* const fallback = new common::Runtime();
  return *fallback;
}

}  // namespace zb::patch
