#include "support/thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

Thread::Thread(bool autoFree) : autoFree_(autoFree) {}

Thread::~Thread() = default;

bool Thread::Create() {
  const bool autoFree = autoFree_;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (autoFree) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // An auto-free thread may finish and delete `this` before pthread_create
  // returns, so nothing of the object is touched after it for that mode.
  pthread_t id;
  int rc = pthread_create(&id, &attr, &Thread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  if (!autoFree) {
    handle_ = id;
    started_ = true;
  }
  return true;
}

void Thread::Start() {
  if (Create()) return;
  // A thread that cannot be created leaves the core unable to do its work;
  // there is no sound way to go on.
  std::fputs("pthread_create() failed\n", stderr);
  std::fflush(stderr);
  std::abort();
}

bool Thread::TryStart() { return !autoFree_ && Create(); }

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
