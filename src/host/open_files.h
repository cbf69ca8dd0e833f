// The process's limit on open files.
#pragma once

namespace host {

/// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace host
