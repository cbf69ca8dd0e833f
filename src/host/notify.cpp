// Telling the service manager of readiness and stopping.
#include "host/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace host {

namespace {

/// Sends `state`; a manager that cannot be told is no reason to stop serving,
/// so a failure is ignored.
void tell(const std::string& state) {
  // The variable is left set: the process starts no other program that could read it.
  (void)::sd_notify(0, state.c_str());
}

}  // namespace

void notifyReady(std::string_view status) {
  std::string state = "READY=1";
  if (!status.empty()) state += "\nSTATUS=" + std::string(status);
  tell(state);
}

void notifyStopping() {
  tell("STOPPING=1\nSTATUS=draining");
}

}  // namespace host
