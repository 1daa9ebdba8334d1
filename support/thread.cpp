#include "support/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Taken on the main thread while static initialisers run, before any code of
// the process could change it.
const sigset_t startingMask = [] {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}();

// Room for the crash report's handler (a few hundred bytes of its own) and
// the signal frame, whose size grows with the processor's register state.
constexpr size_t ALT_STACK_BYTES = 64 * 1024;

}  // namespace

const sigset_t& StartingSignalMask() { return startingMask; }

namespace {

// The mask every thread started here runs with: the starting mask, except
// under ThreadSanitizer. It runs a signal's handler only when the thread that
// took the signal next enters a call it intercepts; a stop signal taken by a
// thread that ends first, or waits where the sanitizer does not look, is
// never handled. There, and only there, these threads keep the process's
// signals blocked from their first instruction (they are created with them
// blocked), so the main thread, which waits for them, takes them all.
const sigset_t threadMask = [] {
  sigset_t mask = startingMask;
#if defined(__SANITIZE_THREAD__)
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
#endif
  return mask;
}();

}  // namespace

const sigset_t& ThreadSignalMask() { return threadMask; }

AltSignalStack::AltSignalStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t bytes = ALT_STACK_BYTES;
#ifdef _SC_SIGSTKSZ
  const long wanted = sysconf(_SC_SIGSTKSZ);
  if (wanted > 0) bytes = std::max(bytes, static_cast<size_t>(wanted));
#endif
  bytes = (bytes + page - 1) / page * page;
  void* region = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(region) + page;
  stack.ss_size = bytes;
  if (mprotect(region, page, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
    munmap(region, bytes + page);
    return;
  }
  mapping = region;
  mappingSize = bytes + page;
}

AltSignalStack::~AltSignalStack() {
  if (mapping == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(mapping, mappingSize);
}

Thread::Thread(bool detached) : autoFree(detached) {}

Thread::~Thread() = default;

bool Thread::Create() {
  const bool detached = autoFree;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // An auto-free thread may finish and delete `this` before pthread_create
  // returns, so nothing of the object is touched after it for that mode.
  pthread_t created;
#if defined(__SANITIZE_THREAD__)
  sigset_t creator;
  pthread_sigmask(SIG_SETMASK, &threadMask, &creator);
#endif
  int rc = pthread_create(&created, &attr, &Thread::Entry, this);
#if defined(__SANITIZE_THREAD__)
  pthread_sigmask(SIG_SETMASK, &creator, nullptr);
#endif
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  if (!detached) {
    handle = created;
    started = true;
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

bool Thread::TryStart() { return !autoFree && Create(); }

void* Thread::Entry(void* p) {
  // Destroyed last, after an auto-free thread has deleted its object.
  AltSignalStack altStack;
  pthread_sigmask(SIG_SETMASK, &threadMask, nullptr);
  Thread* self = static_cast<Thread*>(p);
  self->id = pthread_self();
  self->Execute();
  self->Cleanup();
  if (self->autoFree) delete self;
  return nullptr;
}

void Thread::Signal() {
  {
    MutexLock lock(&relaxMutex);
    signalled.store(true, std::memory_order_release);
  }
  relaxCv.SignalAll();
}

bool Thread::Relax(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock lock(&relaxMutex);
  while (!Signalled()) {
    if (!relaxCv.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline)
      return Signalled();
  }
  return true;
}

void Thread::WaitFor() {
  if (autoFree || !started || joined) return;
  pthread_join(handle, nullptr);
  joined = true;
}
