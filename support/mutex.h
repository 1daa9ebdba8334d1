// Plain, non-recursive mutex with clang thread-safety annotations.
//
// The core's locks guard a few dozen instructions each (a queue push or pop,
// a map lookup), so a contended Lock spins briefly before it sleeps (glibc's
// adaptive mutex): under several posting threads that avoids a sleep and a
// wake-up system call per contended event.
//
// Members guarded by a Mutex are marked GUARDED_BY(mutexName); with clang and
// -Wthread-safety the compiler checks every access. On gcc the macros are empty.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define QV_TSA(x) __attribute__((x))
#else
#define QV_TSA(x)
#endif

#define CAPABILITY(x) QV_TSA(capability(x))
#define SCOPED_CAPABILITY QV_TSA(scoped_lockable)
#define GUARDED_BY(x) QV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QV_TSA(pt_guarded_by(x))
#define REQUIRES(...) QV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  ~Mutex() { pthread_mutex_destroy(&mu_); }
  void Lock() ACQUIRE() { pthread_mutex_lock(&mu_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Holds a Mutex for the lifetime of the object.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};
