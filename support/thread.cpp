#include "support/thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

Thread::Thread(bool autoFree) : autoFree_(autoFree) {}

Thread::~Thread() = default;

void Thread::Start() {
  started_ = true;
  const bool autoFree = autoFree_;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (autoFree) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // An auto-free thread may finish and delete `this` before pthread_create
  // returns, so nothing of the object is touched after it for that mode.
  pthread_t id;
  int rc = pthread_create(&id, &attr, &Thread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // A thread that cannot be created leaves the core unable to do its
    // work; there is no sound way to go on.
    std::fputs("pthread_create() failed\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  if (!autoFree) handle_ = id;
}

bool Thread::TryStart() {
  pthread_t id;
  if (autoFree_ || pthread_create(&id, nullptr, &Thread::Entry, this) != 0) return false;
  started_ = true;
  handle_ = id;
  return true;
}

void* Thread::Entry(void* p) {
  Thread* self = static_cast<Thread*>(p);
  self->id_ = pthread_self();
  self->Execute();
  self->Cleanup();
  if (self->autoFree_) {
    delete self;
  } else {
    self->finished_.store(true, std::memory_order_release);
  }
  return nullptr;
}

void Thread::Signal() {
  {
    std::lock_guard<std::mutex> lock(relaxMutex_);
    signalled_.store(true, std::memory_order_release);
  }
  relaxCv_.notify_all();
}

bool Thread::Relax(int ms) {
  std::unique_lock<std::mutex> lock(relaxMutex_);
  return relaxCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Signalled(); });
}

void Thread::WaitFor() {
  if (autoFree_ || !started_ || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}
