// Emptying the storage of one request for the next.
#include "http/request_storage.h"

namespace http {

void RequestStorage::reset(std::size_t keep) {
  parser.reset();
  request.clear(keep);
  writer.clear(keep);
  if (head.capacity() > keep) CountedBytes(head.get_allocator()).swap(head);
  head.clear();
  parser.emplace(request);
}

}  // namespace http
