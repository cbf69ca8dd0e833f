#include "support/fake_redis.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <string_view>

#include "support/loopback.h"

namespace testing_support {

FakeReply always(std::string bytes) {
  return [bytes](std::size_t, std::size_t, const registry::Reply&) { return bytes; };
}

FakeReply randomBytes(unsigned seed) {
  return [seed](std::size_t, std::size_t n, const registry::Reply&) {
    std::mt19937 random(seed * 1000 + static_cast<unsigned>(n));
    std::string bytes(200, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
}

namespace {

std::string bulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

}  // namespace

FakeReply redisLike(std::shared_ptr<std::map<std::string, std::string, std::less<>>> values) {
  return [values](std::size_t, std::size_t, const registry::Reply& command) -> std::string {
    const auto& args = command.elements;
    const std::string_view name = args.empty() ? "" : args[0].text();
    if (name == "PING") return "+PONG\r\n";
    if (name == "AUTH" || name == "SELECT") return "+OK\r\n";
    if (name == "ECHO" && args.size() == 2) return bulk(args[1].text());
    if (name == "GET" && args.size() == 2) {
      const auto found = values->find(args[1].text());
      return found == values->end() ? "$-1\r\n" : bulk(found->second);
    }
    if (name == "SET" && args.size() >= 3) {
      const bool stored =
          values->try_emplace(std::string(args[1].text()), std::string(args[2].text())).second;
      return stored ? "+OK\r\n" : "$-1\r\n";
    }
    return "$-1\r\n";
  };
}

FakeReply oneReplyTooMany(FakeReply inner, std::size_t after, std::string extra) {
  auto previous = std::make_shared<std::map<std::size_t, std::string>>();
  return [inner, after, extra, previous](std::size_t connection, std::size_t n,
                                         const registry::Reply& command) {
    std::string reply = inner(connection, n, command);
    std::string& last = (*previous)[connection];
    std::string sent = n == after ? (extra.empty() ? last : extra) + reply : reply;
    last = std::move(reply);
    return sent;
  };
}

struct FakeRedis::Peer {
  int fd = -1;
  std::unique_ptr<registry::ReplyReader> commands = std::make_unique<registry::ReplyReader>();
  std::size_t number = 0;
  std::size_t answered = 0;
  std::string out;
  bool closing = false;
  bool flooding = false;

  void drop() {
    ::close(fd);
    fd = -1;
  }
};

FakeRedis::FakeRedis(FakeScript script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address;
  socklen_t size = loopbackAddress(0, false, address);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener_, 64), 0);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeRedis::~FakeRedis() {
  stopping_ = true;
  thread_.join();
}

void FakeRedis::serve() {
  std::vector<Peer> peers;
  while (!stopping_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Peer& peer : peers) {
      const bool writing = !peer.out.empty() || peer.flooding;
      fds.push_back({peer.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), fds.size(), 10);
    if (fds[0].revents & POLLIN) accept(peers);
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i + 1].revents != 0) step(peers[i], fds[i + 1].revents);
    }
    std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
  }
  for (Peer& peer : peers) peer.drop();
  ::close(listener_);
}

void FakeRedis::accept(std::vector<Peer>& peers) {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (script_.closeOnAccept) {
    ::close(fd);
    return;
  }
  Peer peer;
  peer.fd = fd;
  peer.number = accepted_++;
  peers.push_back(std::move(peer));
}

void FakeRedis::step(Peer& peer, short events) {
  if (events & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[65536];
    const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return peer.drop();
    if (!peer.commands->feed(buffer, static_cast<std::size_t>(n))) return peer.drop();
    registry::Reply command;
    bool answered = false;
    while (peer.commands->next(command) == registry::ReplyReader::Result::kReply) {
      peer.out += script_.reply(peer.number, peer.answered++, command);
      answered = true;
      if (script_.closeAfterReply) peer.closing = true;
      if (script_.flood) peer.flooding = true;
    }
    if (answered && peer.commands->idle()) peer.out += script_.afterReplies;
  }
  if (peer.flooding && peer.out.empty()) {
    while (peer.out.size() < 65536) peer.out += script_.floodBytes;
  }
  if (!peer.out.empty()) {
    const ssize_t n = ::send(peer.fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return peer.drop();
    if (n > 0) peer.out.erase(0, static_cast<std::size_t>(n));
  }
  if (peer.closing && peer.out.empty()) peer.drop();
}

}  // namespace testing_support
