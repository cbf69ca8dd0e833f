#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

/// A folder of its own under the system's temporary folder, removed with
/// everything in it when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavlora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `path()` joined with `name`.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

/// Writes `text` to `path`, replacing it; throws std::runtime_error on failure.
void writeFile(const std::string& path, std::string_view text);
/// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
/// How often `text` occurs in `log`.
std::size_t occurrences(std::string_view log, std::string_view text);

/// A TCP port on 127.0.0.1 that nothing listens on right now. It is released
/// before returning, so another process can take it until its user binds it.
unsigned short freePort();
/// Whether a TCP connection to 127.0.0.1:`port` can be made now.
bool acceptsConnections(unsigned short port);
/// Calls `done` every few milliseconds until it returns true or `timeout`
/// passes; returns its last answer.
bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done);

/// How to start an external program.
struct ProcessOptions {
  /// The program and its arguments; a program without "/" is looked up in PATH.
  std::vector<std::string> argv;
  /// Where it runs; "" keeps the current folder.
  std::string workdir;
  /// Standard output and standard error are appended here; "" discards them.
  std::string logPath;
};

/// A program running as a child of the test, in a process group of its own,
/// ended by its pid: stopped when the object is destroyed, and killed by the
/// kernel if the test process dies first.
class ExternalProcess {
 public:
  /// Starts the program; throws std::runtime_error when it cannot be run.
  explicit ExternalProcess(ProcessOptions options);
  ~ExternalProcess();
  ExternalProcess(const ExternalProcess&) = delete;
  ExternalProcess& operator=(const ExternalProcess&) = delete;

  pid_t pid() const { return pid_; }
  const ProcessOptions& options() const { return options_; }
  /// False once it has exited (its status is then kept for wait()).
  bool running();
  /// Waits until a TCP connection to 127.0.0.1:`port` succeeds. False when
  /// the process exits first or `timeout` passes.
  bool waitForPort(unsigned short port, std::chrono::milliseconds timeout);
  /// Sends `signal` to the process, if it still runs.
  void signal(int signal);
  /// Waits up to `timeout` for the process to exit; its wait status, or
  /// nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// SIGTERM, then after `grace` SIGKILL to its process group; returns the
  /// wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  /// What it wrote so far, when it writes to a log.
  std::string log() const;

 private:
  ProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// "exited with status 1", "killed by signal 9", for messages.
std::string describeWaitStatus(int status);

}  // namespace testing_support
