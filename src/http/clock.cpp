// The monotonic clock of the connections' deadlines.
#include "http/clock.h"

#include <ctime>

namespace http {

std::string_view currentHttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now.tv_sec;
  }
  return {cache.text, cache.size};
}

std::int64_t monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

}  // namespace http
