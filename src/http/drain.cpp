// Draining the server's loops, and the signals that start it.
#include "http/drain.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <string>

#include "http/log.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Drain::Drain(std::vector<std::unique_ptr<Loop>>& loops, std::function<void()> onDrain,
             std::function<void()> stopServing)
    : loops_(loops), onDrain_(std::move(onDrain)), stopServing_(std::move(stopServing)) {}

void Drain::begin(unsigned seconds, tcp::acceptor& listener) {
  if (begun_.exchange(true)) return;
  if (onDrain_) onDrain_();
  error_code ignored;
  // Every loop holds a descriptor of the listening socket: shut down, the
  // socket stops listening for all of them at once, and new connections are
  // refused from now on. Each loop closes its own descriptor as it drains.
  ::shutdown(listener.native_handle(), SHUT_RD);
  listener.close(ignored);
  loopsToDrain_ = loops_.size();
  loopsDraining_ = loops_.size();
  for (auto& loop : loops_) {
    asio::post(loop->context, [this, &l = *loop] { drainLoop(l); });
  }
  seconds_ = seconds;
}

// Gives the drain its deadline, on loop 0, once every loop has begun it and
// its line is written.
void Drain::armDeadline() {
  deadline_.emplace(loops_[0]->context);
  deadline_->expires_after(std::chrono::seconds(seconds_));
  deadline_->async_wait([this](error_code ec) {
    if (ec) return;
    logLine("http: drain timed out; closing the connections left");
    for (auto& loop : loops_) {
      asio::post(loop->context, [&l = *loop] { l.connections.closeAll(); });
    }
  });
}

// Drains one loop, on its own thread; the last loop to empty stops serving.
void Drain::drainLoop(Loop& loop) {
  if (loop.acceptor) {
    error_code ignored;
    loop.acceptor->close(ignored);
  }
  drainedCount_ += loop.load();
  loop.connections.drain();
  if (--loopsToDrain_ == 0) {
    const std::size_t n = drainedCount_.load();
    logLine("http: draining " + std::to_string(n) + " open connection" + (n == 1 ? "" : "s"));
    asio::post(loops_[0]->context, [this] { armDeadline(); });
  }
  waitForEmpty(loop);
}

void Drain::waitForEmpty(Loop& loop) {
  // A connection that another loop accepted before it drained and handed
  // to this one is still served here.
  if (loop.load() == 0) {
    if (--loopsDraining_ == 0) {
      logLine("http: drained; stopping");
      stopServing_();
    }
    return;
  }
  loop.drainTimer.expires_after(std::chrono::milliseconds(20));
  loop.drainTimer.async_wait([this, &loop](error_code ec) {
    if (!ec) waitForEmpty(loop);
  });
}

void Drain::watchSignals(unsigned seconds, tcp::acceptor& listener) {
  signals_.emplace(loops_[0]->context, SIGTERM, SIGINT);
  awaitSignal(seconds, listener);
}

void Drain::awaitSignal(unsigned seconds, tcp::acceptor& listener) {
  signals_->async_wait([this, seconds, &listener](error_code ec, int signal) {
    if (ec) return;
    if (begun_) {
      std::signal(signal, SIG_DFL);
      std::raise(signal);
      return;
    }
    begin(seconds, listener);
    awaitSignal(seconds, listener);
  });
}

}  // namespace http
