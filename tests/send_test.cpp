// Sending a reply without waiting: what the socket takes at once goes out,
// what it does not take is left, exactly, for the loop to send.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "http/send.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

/// Two ends of one loopback connection.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(context_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(listener.local_endpoint());
    listener.accept(server_);
  }

  std::size_t left(std::span<const asio::const_buffer> parts) {
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    return n;
  }

  asio::io_context context_;
  tcp::socket client_{context_};
  tcp::socket server_{context_};
};

TEST_F(SendTest, TakesAShortReplyWholeEmptyPartsIncluded) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  std::array<asio::const_buffer, 4> parts{asio::buffer(head), asio::const_buffer(),
                                          asio::buffer("body", 4), asio::const_buffer()};
  std::span<asio::const_buffer> rest(parts);
  EXPECT_FALSE(http::sendWithoutWaiting(server_, rest));
  EXPECT_TRUE(rest.empty());

  std::string got(head.size() + 4, '\0');
  asio::read(client_, asio::buffer(got));
  EXPECT_EQ(got, head + "body");
}

TEST_F(SendTest, LeavesExactlyWhatAFullSocketDoesNotTake) {
  // Two parts of different bytes, each larger than a loopback socket holds
  // while its peer reads nothing, so a send stops inside one of them.
  std::string first(16 << 20, '\0');
  std::string second(16 << 20, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<char>('a' + i % 23);
    second[i] = static_cast<char>('A' + i % 19);
  }
  std::array<asio::const_buffer, 2> parts{asio::buffer(first), asio::buffer(second)};
  std::span<asio::const_buffer> rest(parts);
  ASSERT_FALSE(http::sendWithoutWaiting(server_, rest));
  const std::size_t afterFirst = left(rest);
  ASSERT_GT(afterFirst, 0U);
  ASSERT_LT(afterFirst, first.size() + second.size());

  // Full, or nearly: what little more goes is no error either.
  ASSERT_FALSE(http::sendWithoutWaiting(server_, rest));
  EXPECT_LE(left(rest), afterFirst);

  std::string got(first.size() + second.size(), '\0');
  std::thread reader([&] { asio::read(client_, asio::buffer(got)); });
  asio::write(server_, rest);
  reader.join();
  EXPECT_TRUE(got == first + second) << "the bytes left were not the ones unsent";
}

TEST_F(SendTest, ReportsAConnectionThePeerReset) {
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client_.close();
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  error_code ec;
  // The reset may reach the socket a moment after the close; a broken pipe
  // must come back as an error, never as a signal.
  for (int attempt = 0; attempt < 50 && !ec; ++attempt) {
    std::array<asio::const_buffer, 1> parts{asio::buffer(reply)};
    std::span<asio::const_buffer> rest(parts);
    ec = http::sendWithoutWaiting(server_, rest);
    if (!ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      << ec.message();
}

}  // namespace
