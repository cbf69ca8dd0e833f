// The cross-origin layer: preflight answers and the headers of actual requests.
#include "cors/cors.h"

#include <string>
#include <string_view>
#include <utility>

#include "cors/headerlist.h"

namespace cors {
namespace {

constexpr std::string_view kOptions = "OPTIONS";
constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "HEAD", kOptions};

/// The allowed method that `method` names once upper-cased, or "" when there
/// is none. The result is one of kAllowedMethods, so it needs no storage of
/// its own.
std::string_view allowedMethod(std::string_view method) {
  for (std::string_view allowed : kAllowedMethods) {
    if (allowed.size() != method.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < method.size() && same; ++i) {
      const char c = method[i];
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == allowed[i];
    }
    if (same) return allowed;
  }
  return {};
}

void answerPreflight(http::ResponseWriter& w, const http::Request& r) {
  w.addHeader(http::field::kVary, "Origin");
  w.addHeader(http::field::kVary, "Access-Control-Request-Method");
  w.addHeader(http::field::kVary, "Access-Control-Request-Headers");

  if (r.header("Origin").empty()) return;
  const std::string_view method = allowedMethod(r.header("Access-Control-Request-Method"));
  if (method.empty()) return;

  std::string allowHeaders;
  bool headersAllowed = true;
  forEachHeaderName(r.header("Access-Control-Request-Headers"), [&](std::string_view name) {
    if (!isAllowedHeader(name)) {
      headersAllowed = false;
      return false;
    }
    if (!allowHeaders.empty()) allowHeaders += ", ";
    allowHeaders += name;
    return true;
  });
  if (!headersAllowed) return;

  w.setHeader(http::field::kAccessControlAllowOrigin, "*");
  w.setHeader(http::field::kAccessControlAllowMethods, method);
  if (!allowHeaders.empty()) w.setHeader(http::field::kAccessControlAllowHeaders, allowHeaders);
}

}  // namespace

bool isPreflight(const http::Request& r) {
  return r.method() == kOptions && !r.header("Access-Control-Request-Method").empty();
}

void addActualRequestHeaders(http::ResponseWriter& w, const http::Request& r) {
  if (r.method() == kOptions) return;
  w.addHeader(http::field::kVary, "Origin");
  if (r.header("Origin").empty()) return;
  if (allowedMethod(r.method()).empty()) return;
  w.setHeader(http::field::kAccessControlAllowOrigin, "*");
}

http::Handler wrap(http::Handler next) {
  // Not a coroutine of its own: the layer's work is done before `next` runs,
  // so a request that goes on is `next`'s awaitable, with no frame around it.
  return [next = std::move(next)](http::ResponseWriter& w,
                                  http::Request& r) -> boost::asio::awaitable<void> {
    if (isPreflight(r)) {
      answerPreflight(w, r);
      w.writeHeader(200);
      return http::answered();
    }
    addActualRequestHeaders(w, r);
    return next(w, r);
  };
}

}  // namespace cors
