#include "http/listener.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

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

}  // namespace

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
