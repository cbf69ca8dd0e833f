// The TLS stream of a connection: OpenSSL's session through Asio's and
// Beast's streams, which gives Asio's buffers back while the connection idles.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace http {

/// The TLS stream of one connection: OpenSSL's session through Asio's
/// `ssl::stream` under Beast's `flat_stream` (which gathers a reply's buffers
/// into one record), over the connection's TCP socket, which it owns.
///
/// Asio's stream holds per-connection buffers of its own besides OpenSSL's
/// state: two of a full record each (input and output) and a BIO pair of two
/// more, about 68 KiB, all of it kept for the stream's life. An idle
/// connection need not keep them: park() gives them back and keeps only the
/// SSL object (whose record buffers OpenSSL frees while idle) and the socket;
/// the next operation builds Asio's stream again around the same SSL object.
/// The stream starts parked: Asio's stream is made at the handshake.
class TlsStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  /// A session of `context`, which the stream keeps for its life, whatever
  /// replaces it for new connections.
  TlsStream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context);
  /// Only before its first operation: Asio's stream refers to the socket.
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return stream_ ? stream_->next_layer().native_handle() : parked_; }

  /// Reads what the peer has sent without waiting for the socket: decrypted
  /// bytes into `buffer`, or `would_block` when a whole record is not there.
  /// Whatever Asio's stream held in its input buffer reaches OpenSSL on the
  /// way. The socket is in non-blocking mode for it.
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  /// Gives back Asio's buffers and BIO pair and keeps the SSL object, when no
  /// byte waits in OpenSSL or the BIO pair either way. Call only with no
  /// operation in progress, right after readNow() said `would_block` (which
  /// leaves Asio's input buffer empty). Whether it is parked.
  bool park();
  /// Whether bytes the peer sent wait in the stream, decrypted or not, above the socket.
  bool holdsBytes();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream().async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream().async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, const Buffers& buffers,
                       Token&& token) {
    return stream().next_layer().async_handshake(type, buffers, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return stream().next_layer().async_shutdown(std::forward<Token>(token));
  }

 private:
  using Stream = boost::beast::flat_stream<boost::asio::ssl::stream<tcp::socket&>>;

  /// Asio's stream, built around the parked SSL object when there is none.
  Stream& stream();
  std::shared_ptr<boost::asio::ssl::context> context_;
  tcp::socket socket_;
  std::unique_ptr<Stream> stream_;
  SSL* parked_ = nullptr;  // owned while stream_ is null
};

}  // namespace http
