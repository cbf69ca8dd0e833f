#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/external_process.h"

namespace testing_support {

/// The service binary run as a child process with the given arguments, its
/// standard output and error collected in the background. Killed when the
/// object goes, unless it has ended.
class ServiceProcess {
 public:
  ServiceProcess(std::string binary, std::vector<std::string> args);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  /// Waits until 127.0.0.1:`port` accepts connections; false when the
  /// process ends first or `timeout` passes.
  bool waitUntilListening(unsigned short port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  /// Waits for the process to end: its wait status, or -1 after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  pid_t pid() const { return pid_; }
  /// What it has written so far.
  std::string out();
  std::string err();

 private:
  void drain();
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

/// A field of /proc/PID/status ("VmRSS:", "VmHWM:") in bytes; 0 when it
/// cannot be read.
std::size_t statusBytes(pid_t pid, const char* field);

/// The service binary on free ports of 127.0.0.1, with two loops, its admin
/// listener and `extra` options.
struct ServiceOnFreePorts {
  ServiceOnFreePorts(const std::string& binary, const std::vector<std::string>& extra);

  unsigned short port;
  unsigned short metricsPort;
  std::unique_ptr<ServiceProcess> process;
};

}  // namespace testing_support
