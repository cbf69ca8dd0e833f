#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

/// A command run to its end.
struct CommandResult {
  int exitStatus = -1;  // the exit code; -1 when it did not exit normally in time
  std::string output;   // standard output
  std::string errors;   // standard error
};

/// Runs `argv` (a program without "/" is looked up in PATH) and waits for
/// it, at most `timeout`; a command still running then is killed.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
/// Runs `argv` as runCommand() does, at most 30 s, and fails the current test
/// unless it exits with 0.
CommandResult mustRun(const std::vector<std::string>& argv);

/// runCommand() with 30 seconds at most, failing the test unless the command
/// exits with 0.
CommandResult mustRun(const std::vector<std::string>& argv);

}  // namespace testing_support
