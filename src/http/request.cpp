#include "http/request.h"

#include "http/ascii.h"
#include "http/limits.h"
#include "http/target.h"

namespace http {

std::string_view Request::header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(view(f.name), name)) return view(f.value);
  }
  return {};
}

boost::asio::awaitable<std::string_view> Request::readBody() {
  if (!bodyComplete_ && source_ != nullptr) {
    co_await source_->readRest(body_);
    bodyComplete_ = true;
  }
  co_return std::string_view(body_);
}

void Request::clear() {
  // Give back what one large request made these grow to.
  if (store_.capacity() > kKeptBufferBytes) std::string().swap(store_);
  if (body_.capacity() > kKeptBufferBytes) std::string().swap(body_);
  if (path_.capacity() > kKeptBufferBytes) std::string().swap(path_);
  if (fields_.capacity() * sizeof(Field) > kKeptBufferBytes) std::vector<Field>().swap(fields_);
  store_.clear();
  path_.clear();
  method_ = target_ = query_ = Span{};
  hasQuery_ = false;
  version_ = 11;
  fields_.clear();
  body_.clear();
  source_ = nullptr;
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
  appendPercentDecoded(path_, t->rawPath);
  return true;
}

void Request::addHeader(std::string_view name, std::string_view value) {
  const Span n = keep(name);
  fields_.push_back(Field{n, keep(value)});
}

void Request::setBody(std::string_view body) {
  body_.assign(body);
  bodyComplete_ = true;
}

}  // namespace http
