#include "support/lobby_requests.h"

#include <cstdlib>

namespace testing_support {
namespace {

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: lobby\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

}  // namespace

std::string createRequest(std::string_view username, std::string_view gamename) {
  return post("/tavlora/creategame", R"({"username":")" + std::string(username) +
                                         R"(","gamename":")" + std::string(gamename) + "\"}");
}

std::string joinRequest(std::string_view token) {
  return post("/tavlora/joingame", R"({"token":")" + std::string(token) + "\"}");
}

std::string getRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: lobby\r\nConnection: close\r\n\r\n";
}

int statusOf(std::string_view reply) {
  if (reply.size() < 12 || reply.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::optional<std::string> headerOf(std::string_view reply, std::string_view name) {
  const std::size_t end = reply.find("\r\n\r\n");
  const std::string_view head = reply.substr(0, end);
  const std::string wanted = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(wanted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + wanted.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

std::string tokenOf(std::string_view body) {
  constexpr std::string_view kKey = R"({"token":")";
  if (body.substr(0, kKey.size()) != kKey || body.size() < kKey.size() + 33 ||
      body[kKey.size() + 32] != '"') {
    return "";
  }
  return std::string(body.substr(kKey.size(), 32));
}

std::optional<double> sampleOf(std::string_view page, std::string_view series) {
  const std::string wanted = std::string(series) + " ";
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t eol = page.find('\n', at);
    const std::string_view line = page.substr(at, eol == std::string_view::npos ? eol : eol - at);
    if (line.substr(0, wanted.size()) == wanted) {
      return std::strtod(std::string(line.substr(wanted.size())).c_str(), nullptr);
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

}  // namespace testing_support
