#include <unistd.h>

#include <csignal>
#include <string>

#include "cors/cors.h"
#include "gamemanagment.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"

int main() {
  // One unbuffered write; if standard output is a closed pipe, SIGPIPE ends the process here.
  static constexpr std::string_view kStartLine = "Starting Tavlora Server\n";
  if (::write(STDOUT_FILENO, kStartLine.data(), kStartLine.size()) < 0) return 1;
  // From here on a peer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  http::raiseOpenFileLimit();

  http::Router mux;
  mux.handle("/tavlora/creategame", newGame);
  mux.handle("/tavlora/joingame", joinGame);
  const http::Handler corsHandler = cors::wrap(mux.handler());

  http::Server server(corsHandler);
  std::string error;
  if (!server.listen(error)) {
    http::logLine(error);
    return 1;
  }
  error = server.serve();
  http::logLine(error.empty() ? "http: server stopped" : error);
  return 1;
}
