// An incoming request: its request line, header fields and body.
#include "http/request.h"

#include <algorithm>
#include <type_traits>

#include "http/ascii.h"
#include "http/limits.h"
#include "http/target.h"

namespace http {

Request::Request(Account* account)
    : store_(Counted<char>(account)),
      path_(Counted<char>(account)),
      fields_(Counted<Field>(account)),
      body_(Counted<char>(account)) {}

bool Request::sameName(std::string_view a, std::string_view b) {
  return equalsIgnoreCase(a, b);
}

std::string_view Request::header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(view(f.name), name)) return view(f.value);
  }
  return {};
}

boost::asio::awaitable<std::string_view> Request::readBody() {
  if (!bodyComplete_ && source_ != nullptr) {
    co_await source_->readRest();
    bodyComplete_ = true;
  }
  co_return std::string_view(body_);
}

void Request::clear(std::size_t keep) {
  // Give back what one large request made these grow to.
  const auto giveBack = [keep](auto& buffer, std::size_t bytes) {
    if (bytes > keep) {
      std::remove_reference_t<decltype(buffer)>(buffer.get_allocator()).swap(buffer);
    }
  };
  giveBack(store_, store_.capacity());
  giveBack(body_, body_.capacity());
  giveBack(path_, path_.capacity());
  giveBack(fields_, fields_.capacity() * sizeof(Field));
  store_.clear();
  path_.clear();
  method_ = target_ = query_ = rawPath_ = Span{};
  decoded_ = false;
  hasQuery_ = false;
  version_ = 11;
  fields_.clear();
  body_.clear();
  source_ = nullptr;
  peer_ = nullptr;
  bodyComplete_ = false;
}

std::size_t Request::heldBytes() const {
  return store_.capacity() + path_.capacity() + body_.capacity() +
         fields_.capacity() * sizeof(Field);
}

Request::Span Request::keep(std::string_view text) {
  Span s{static_cast<std::uint32_t>(store_.size()), static_cast<std::uint32_t>(text.size())};
  store_.append(text);
  return s;
}

void Request::setRequestLine(std::string_view method, std::string_view target, int version) {
  method_ = keep(method);
  target_ = keep(target);
  version_ = version;
}

bool Request::splitTarget() {
  const std::optional<Target> t = parseTarget(target(), method() == "CONNECT");
  if (!t) return false;
  // The parts view the target inside store_: keep them as offsets, like the others.
  const auto spanOf = [this](std::string_view part) {
    if (part.empty()) return Span{};
    return Span{static_cast<std::uint32_t>(part.data() - store_.data()),
                static_cast<std::uint32_t>(part.size())};
  };
  query_ = spanOf(t->query);
  hasQuery_ = t->hasQuery;
  if (t->rawPath.find('%') == std::string_view::npos) {
    rawPath_ = spanOf(t->rawPath);
    decoded_ = false;
    return true;
  }
  decoded_ = true;
  path_.resize(t->rawPath.size());
  path_.resize(writePercentDecoded(t->rawPath, path_.data()));
  return true;
}

void Request::addHeader(std::string_view name, std::string_view value) {
  const Span n = keep(name);
  fields_.push_back(Field{n, keep(value)});
}

void Request::reserveBody(std::size_t bytes) {
  const std::size_t wanted = std::min(body_.size() + bytes, kMaxBodyBytes);
  if (wanted > body_.capacity()) body_.reserve(wanted);
}

void Request::setBody(std::string_view body) {
  body_.assign(body);
  bodyComplete_ = true;
}

}  // namespace http
