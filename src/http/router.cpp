// Routing requests to handlers by path.
#include "http/router.h"

#include "http/target.h"

namespace http {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location) {
  w.setHeader(field::kLocation, location);
  const bool getLike = r.method() == "GET" || r.method() == "HEAD";
  if (getLike) w.setHeader(field::kContentType, "text/html; charset=utf-8");
  w.writeHeader(301);
  // A HEAD request gets the same headers as a GET; the server leaves out the body.
  if (getLike) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n");
}

void notFound(ResponseWriter& w) {
  w.setHeader(field::kContentType, "text/plain; charset=utf-8");
  w.setHeader(field::kXContentTypeOptions, "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;  // first byte of the current segment
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view segment = path.substr(start, i - start);
    const bool last = i == path.size();
    if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
    start = i + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    while (i < n && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < n && path[end] != '/') ++end;
    const std::string_view segment = path.substr(i, end - i);
    if (segment.empty() || segment == ".") {
      // nothing
    } else if (segment == "..") {
      const std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(segment);
    }
    i = end;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Router::handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

boost::asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  // Not a coroutine of its own: a route's handler is awaited as it is, with
  // no frame of the router's around it; the router's own answers are written
  // here and awaited as done.
  if (const Handler* handler = route(w, r)) return (*handler)(w, r);
  return answered();
}

const Handler* Router::route(ResponseWriter& w, Request& r) const {
  if (r.target() == "*") {
    if (r.version() >= 11) w.setHeader(field::kConnection, "close");
    w.closeAfterReply();
    w.writeHeader(400);
    return nullptr;
  }
  if (r.method() != "CONNECT") {
    if (!isCleanPath(r.path())) {
      const std::string clean = cleanPath(r.path());
      std::string location = escapePath(clean);
      if (r.hasQuery()) {
        location.push_back('?');
        location.append(r.query());
      }
      redirect(w, r, location);
      return nullptr;
    }
  }
  for (const auto& [path, handler] : routes_) {
    if (path == r.path()) return &handler;
  }
  notFound(w);
  return nullptr;
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, Request& r) { return serve(w, r); };
}

}  // namespace http
