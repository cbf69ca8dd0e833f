// A connection's TLS stream, and how it parks while idle.
#include "http/tls_stream.h"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <stdexcept>
#include <string>

namespace http {

namespace ssl = boost::asio::ssl;

TlsStream::TlsStream(tcp::socket socket, std::shared_ptr<ssl::context> context)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      parked_(SSL_new(context_->native_handle())) {
  if (parked_ == nullptr) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    throw std::runtime_error(std::string("tls: cannot make a session: ") +
                             (reason != nullptr ? reason : "unknown error"));
  }
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : context_(std::move(other.context_)),
      socket_(std::move(other.socket_)),
      parked_(std::exchange(other.parked_, nullptr)) {}

TlsStream::~TlsStream() {
  stream_.reset();
  if (parked_ != nullptr) SSL_free(parked_);
}

TlsStream::Stream& TlsStream::stream() {
  if (!stream_) {
    // Asio's engine takes the SSL object over, and frees it if the stream
    // cannot be made: the extra reference keeps it parked then.
    SSL_up_ref(parked_);
    stream_ = std::make_unique<Stream>(socket_, parked_);
    SSL_free(parked_);
    parked_ = nullptr;
  }
  return *stream_;
}

std::size_t TlsStream::readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  return stream().read_some(buffer, ec);
}

bool TlsStream::park() {
  if (!stream_) return true;
  SSL* const ssl = stream_->next_layer().native_handle();
  BIO* const bio = SSL_get_rbio(ssl);  // the BIO pair's inner half, both ways
  if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(bio) != 0 || BIO_wpending(bio) != 0) {
    return false;
  }
  // OpenSSL lets go of the pair's inner half (and its buffer) now; the
  // stream's end frees the other half, its two buffers and one reference
  // to the SSL object, which keeps the one taken here.
  SSL_up_ref(ssl);
  SSL_set_bio(ssl, nullptr, nullptr);
  stream_.reset();
  parked_ = ssl;
  return true;
}

bool TlsStream::holdsBytes() {
  if (!stream_) return false;  // parked only with nothing held
  SSL* const ssl = stream_->next_layer().native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0;
}

}  // namespace http
