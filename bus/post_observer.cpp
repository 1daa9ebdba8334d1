// The post observer hook. The hook and its context travel as one record, so
// a poster never sees a function with another hook's context. Removal waits
// for the posters that are inside the hook: a poster announces itself in
// `inside` before it looks at the hook a second time, and the remover looks
// at `inside` only after it has replaced the hook (all sequentially
// consistent), so every poster either sees the new hook or is waited for.
#include "bus/post_observer.h"

#include <atomic>
#include <thread>

namespace {

struct Hook {
  PostObserver fn;
  void* context;
};

std::atomic<const Hook*> installed{nullptr};  // written by SetPostObserver only
std::atomic<int> inside{0};                   // posters between the two loads and the call's end

}  // namespace

void SetPostObserver(PostObserver fn, void* context) {
  const Hook* next = fn != nullptr ? new Hook{fn, context} : nullptr;
  const Hook* previous = installed.exchange(next);
  while (inside.load() != 0) std::this_thread::yield();
  delete previous;
}

void NotifyPostObserver(const EventRecord& event, int32_t result) {
  if (installed.load(std::memory_order_acquire) == nullptr) return;
  inside.fetch_add(1);
  if (const Hook* hook = installed.load()) hook->fn(hook->context, event, result);
  inside.fetch_sub(1);
}
