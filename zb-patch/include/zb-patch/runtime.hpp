#pragma once
// The task runtime the engine's phases run on: the runtime of the calling
// thread when it runs on one of its pools (a command task of the launcher),
// otherwise one the engine keeps for the whole process (tools and tests that
// call the engine from a plain thread).
#include "common/task.hpp"

namespace zb::patch {

common::Runtime& runtime_here();

}  // namespace zb::patch
