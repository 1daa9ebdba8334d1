#include "bus/thread_wait_table.h"

void ThreadWaitTable::RegisterWaiter(uint32_t streamKey, pthread_t thread) {
  if (streamKey == 0) return;
  MutexLock lock(&streamMutex);
  auto& slot = waiters[thread];
  if (!slot) slot = std::make_unique<Waiter>();
}

void ThreadWaitTable::UnregisterWaiter(uint32_t streamKey, pthread_t thread) {
  if (streamKey == 0) return;
  MutexLock lock(&streamMutex);
  auto it = waiters.find(thread);
  if (it == waiters.end()) return;
  // Gives back the count of a Waiter erased while it still awaits a buffer.
  if (it->second->awaited != nullptr) awaiting.fetch_sub(1);
  waiters.erase(it);
}

Waiter* ThreadWaitTable::FindWaiter() {
  const pthread_t self = pthread_self();
  for (auto& [thread, waiter] : waiters) {
    if (pthread_equal(thread, self)) return waiter.get();
  }
  return nullptr;
}

void ThreadWaitTable::SetAwaited(Waiter* waiter, void* buffer) {
  // Moving from one non-null buffer to another leaves the count unchanged.
  if (waiter->awaited == nullptr && buffer != nullptr) awaiting.fetch_add(1);
  if (waiter->awaited != nullptr && buffer == nullptr) awaiting.fetch_sub(1);
  waiter->awaited = buffer;
}

void ThreadWaitTable::EndPacing() {
  MutexLock lock(&streamMutex);
  ended = true;
  // A post that has not begun to wait yet sees `ended` after its wait (the
  // unit given here lets that wait pass), one that waits is woken by it.
  for (auto& entry : waiters) entry.second->semaphore.Post();
}

void ThreadWaitTable::ResumePacing() {
  MutexLock lock(&streamMutex);
  ended = false;
}

void ThreadWaitTable::Clear() {
  // Declared before the lock, so the Waiters are destroyed after the mutex is released.
  std::map<pthread_t, std::unique_ptr<Waiter>> gone;
  MutexLock lock(&streamMutex);
  gone.swap(waiters);
  awaiting.store(0);
}
