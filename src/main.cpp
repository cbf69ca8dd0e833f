#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "cors/cors.h"
#include "gamemanagment.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "options.h"
#include "randomstring.h"
#include "registry/memory_store.h"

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

/// The store that `options` name; null with `error` set when they name none.
std::unique_ptr<registry::Store> makeStore(const Options& options, std::string& error) {
  if (options.registry == "memory") {
    const std::size_t budget = options.maxRegistryBytes;
    return std::make_unique<registry::MemoryStore>(
        static_cast<std::uint64_t>(src().draw()) << 1, budget, [budget] {
          http::logLine("registry: the in-memory registry has reached its budget of " +
                        std::to_string(budget) + " bytes; creates are refused with 503");
        });
  }
  error = "the argument for option '--registry' is invalid: use memory, redis://HOST:PORT or "
          "redis-cluster://HOST:PORT";
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  fillClosedStandardDescriptors();
  Options options;
  if (const auto status = parseOptions(argc, argv, options, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  std::string error;
  const std::unique_ptr<registry::Store> store = makeStore(options, error);
  if (!store) {
    std::cerr << "tavlora-server: " << error << " (see tavlora-server --help)\n";
    return 2;
  }
  useGameStore(*store);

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
  if (!server.listen(error)) {
    http::logLine(error);
    return 1;
  }
  error = server.serve();
  http::logLine(error.empty() ? "http: server stopped" : error);
  return 1;
}
