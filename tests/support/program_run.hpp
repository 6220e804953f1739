#pragma once
// A tool or program run to its end from a test, both output streams read
// together so that neither pipe can fill up and stall it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tests/support/child_process.hpp"

namespace zb::testing {

struct ProgramRun {
  int exit_status = -1;  // 128 + signal when it was killed
  std::string out;
  std::string err;
};

// Runs `program` (searched in PATH when it has no slash) with `args`, no
// shell, standard input from /dev/null and this process's environment with
// `env` made, until it and everything holding its output have ended; killed
// after `limit` when one is given.
zb::Result<ProgramRun, std::string> run_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::optional<std::chrono::milliseconds> limit,
                                                const EnvChanges& env = {});

}  // namespace zb::testing
