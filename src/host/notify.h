// Telling the service manager of readiness and stopping.
#pragma once

#include <string_view>

/// Tells the service manager that started the process how it is doing, over
/// the socket that NOTIFY_SOCKET names (systemd's Type=notify). Where no
/// manager listens (the variable unset, or its socket gone), every call does
/// nothing.
namespace host {

/// The process serves: its sockets listen. `status` is a line for the
/// manager to show (`systemctl status`); empty for none.
void notifyReady(std::string_view status = {});

/// The process has begun to stop on its own: it drains and then exits.
void notifyStopping();

}  // namespace host
