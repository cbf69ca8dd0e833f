#include "support/event_loops.h"

namespace testing_support {

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    Loop& loop = *loops_.back();
    loop.thread = std::thread([&loop] { loop.context.run(); });
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
  loops_.clear();  // each context and the store states on it go here
}

}  // namespace testing_support
