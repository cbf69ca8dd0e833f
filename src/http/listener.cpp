// Opening the listening socket, its duplicates for the loops, and accepting
// from it without waking every loop.
#include "http/listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "http/limits.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

#if !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
/// A descriptor's entry in an epoll set, as /proc/self/fdinfo shows it.
struct EpollEntry {
  int epollFd = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};

/// The entry of descriptor `fd`, the socket with inode `inode`, in one of
/// this process's epoll sets (the event loop's, where Asio registered it).
std::optional<EpollEntry> findEpollEntry(int fd, ino_t inode) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<EpollEntry> found;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string name = entry->d_name;
    char link[64] = {};
    const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), link, sizeof link - 1);
    if (length <= 0 || std::strcmp(link, "anon_inode:[eventpoll]") != 0) continue;
    std::FILE* info = std::fopen(("/proc/self/fdinfo/" + name).c_str(), "re");
    if (info == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      int target = -1;
      unsigned events = 0;
      std::uint64_t data = 0;
      unsigned long targetInode = 0;
      if (std::sscanf(line, "tfd: %d events: %x data: %" SCNx64 " pos:%*d ino:%lx", &target,
                      &events, &data, &targetInode) == 4 &&
          target == fd && targetInode == inode) {
        found = EpollEntry{std::stoi(name), events, data};
        break;
      }
    }
    std::fclose(info);
  }
  ::closedir(dir);
  return found;
}

/// A socket of a descriptor that this process's own accept made.
class AcceptedSocket : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;

  /// Tells Asio what the accept made sure of: the descriptor is non-blocking
  /// already (Asio would otherwise set it again before the first read), and
  /// it is nobody's duplicate (closing it then takes it out of the epoll set
  /// by itself, without an epoll_ctl).
  void adopt() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  }
};
#endif

/// Options that Linux hands down from a listening socket to each socket it
/// accepts: set once here instead of on every connection.
error_code setAcceptedSocketOptions(tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int on = 1;
  const int seconds = kTcpKeepAliveSeconds;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  // A connection is handed to a loop when its first bytes have arrived, not
  // when its handshake ends: the loop then reads the request at once instead
  // of trying, finding nothing and waiting, and is woken once instead of
  // twice. One that sends nothing is handed over after a second all the same.
  // Best effort: without it, connections are only served a little slower.
  const int deferSeconds = kDeferAcceptSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  return {};
}

/// Opens `acceptor` and binds it to port `port` of `host`, as openListener()
/// says; `where` names the address for the error lines. False with `error`
/// set on failure.
bool bindListener(const std::string& host, unsigned short port, tcp::acceptor& acceptor,
                  const std::string& where, std::string& error) {
  error_code ec;
  if (!host.empty()) {
    tcp::resolver resolver(acceptor.get_executor());
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      error = "listen tcp " + where + ": lookup " + host + ": " +
              (ec ? ec.message() : std::string("no address"));
      return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    // "::" means every address, IPv4 ones included, as without a host.
    if (!ec && endpoint.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(!endpoint.address().is_unspecified()), ec);
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  } else {
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    } else {
      // No IPv6 on this host: every IPv4 address instead.
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    }
  }
  if (ec) {
    error = "listen tcp " + where + ": bind: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::string listenerName(const std::string& host, unsigned short port) {
  const std::string portText = std::to_string(port);
  if (host.empty()) return ":" + portText;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
}

bool openListener(const std::string& host, unsigned short port, tcp::acceptor& acceptor,
                  std::string& address, std::string& error) {
  const std::string where = listenerName(host, port);
  if (!bindListener(host, port, acceptor, where, error)) return false;
  error_code ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + where + ": listen: " + ec.message();
    return false;
  }
  {
    const tcp::endpoint local = acceptor.local_endpoint();
    const std::string bound = local.address().to_string();
    address = (local.protocol() == tcp::v6() ? "[" + bound + "]" : bound) + ":" +
              std::to_string(local.port());
  }
  if (const error_code optionError = setAcceptedSocketOptions(acceptor)) {
    error = "listen tcp " + where + ": setsockopt: " + optionError.message();
    return false;
  }
  // Accepts are tried before waiting, and must not block when another loop
  // took the connection; the flag is shared by every loop's descriptor.
  acceptor.non_blocking(true, ec);
  if (ec) {
    error = "listen tcp " + where + ": " + ec.message();
    return false;
  }
  return true;
}

error_code duplicateListener(tcp::acceptor& listener, const tcp& protocol, tcp::acceptor& copy) {
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  copy.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

bool wakeOneLoopPerConnection(tcp::acceptor& listener) {
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  (void)listener;
  return false;
#else
  const int fd = listener.native_handle();
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  const std::optional<EpollEntry> entry = findEpollEntry(fd, status.st_ino);
  if (!entry) return false;
  epoll_event event{};
  event.data.u64 = entry->data;
  // EPOLLEXCLUSIVE takes no EPOLLPRI, which a listening socket never signals.
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  if (::epoll_ctl(entry->epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
  if (::epoll_ctl(entry->epollFd, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  event.events = entry->events;
  ::epoll_ctl(entry->epollFd, EPOLL_CTL_ADD, fd, &event);
  return false;
#endif
}

error_code acceptDescriptor(tcp::acceptor& listener, int& fd) {
  do {
    fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return error_code(errno, boost::system::system_category());
}

error_code adoptConnection(int fd, const tcp& protocol, tcp::socket& socket) {
  error_code ec;
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#else
  AcceptedSocket accepted(socket.get_executor());
  accepted.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  accepted.adopt();
  socket = std::move(accepted);
#endif
  return ec;
}

error_code acceptConnection(tcp::acceptor& listener, const tcp& protocol, tcp::socket& socket) {
  int fd = -1;
  const error_code ec = acceptDescriptor(listener, fd);
  if (ec) return ec;
  return adoptConnection(fd, protocol, socket);
}

}  // namespace http
