#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "cors/cors.h"
#include "gamemanagment.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "options.h"

namespace {

// Opens /dev/null on the standard descriptors that are closed, so that no
// socket takes their numbers and no log line is written into a connection.
void fillClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number: `fd` itself, since those below it are open.
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  fillClosedStandardDescriptors();
  Options options;
  if (const auto status = parseOptions(argc, argv, options, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  if (options.registry != "memory") {
    std::cerr << "tavlora-server: the registry must be 'memory' in this build (see tavlora-server "
                 "--help)\n";
    return 2;
  }

  // One unbuffered write; if standard output is a closed pipe, SIGPIPE ends the
  // process here. Any other failure to write the line is ignored.
  static constexpr std::string_view kStartLine = "Starting Tavlora Server\n";
  if (::write(STDOUT_FILENO, kStartLine.data(), kStartLine.size()) < 0) {
    // Nothing to do: the service runs without its start-up line.
  }
  // From here on a peer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  http::raiseOpenFileLimit();

  http::Router mux;
  mux.handle("/tavlora/creategame", newGame);
  mux.handle("/tavlora/joingame", joinGame);
  const http::Handler corsHandler = cors::wrap(mux.handler());

  http::ServerOptions serverOptions;
  serverOptions.host = options.listenHost;
  serverOptions.port = options.listenPort;
  serverOptions.threads = options.threads;
  http::Server server(corsHandler, serverOptions);
  std::string error;
  if (!server.listen(error)) {
    http::logLine(error);
    return 1;
  }
  error = server.serve();
  http::logLine(error.empty() ? "http: server stopped" : error);
  return 1;
}
