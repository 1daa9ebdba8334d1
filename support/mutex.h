// Plain, non-recursive mutex with clang thread-safety annotations.
//
// The core's locks guard a few dozen instructions each (a queue push or pop,
// a map lookup), so a contended Lock spins briefly before it sleeps (glibc's
// adaptive mutex): under several posting threads that avoids a sleep and a
// wake-up system call per contended event.
//
// Members guarded by a Mutex are marked GUARDED_BY(mutexName); with clang and
// -Wthread-safety the compiler checks every access (the QV_THREAD_SAFETY
// build). On gcc the macros are empty. CondVar waits on a Mutex; SharedMutex
// is the annotated reader-writer lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>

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
#define ACQUIRE_SHARED(...) QV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_TSA(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_TSA(requires_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QV_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  ~Mutex() { pthread_mutex_destroy(&mu); }
  void Lock() ACQUIRE() { pthread_mutex_lock(&mu); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mu); }

 private:
  friend class CondVar;
  pthread_mutex_t mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Holds a Mutex, or a SharedMutex exclusively, for the lifetime of the
// object.
template <class Lockable>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(Lockable* mu) ACQUIRE(mu) : mu(mu) { mu->Lock(); }
  ~ExclusiveLock() RELEASE() { mu->Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  Lockable* const mu;
};
using MutexLock = ExclusiveLock<Mutex>;

// A condition variable for a Mutex, on the steady clock. Wait and WaitUntil
// require the mutex held and hold it again when they return; wait in a loop
// on the condition, as always (`while (!ready) cv.Wait();`). They carry no
// annotation: the analysis would know the mutex only by this object's name
// for it, not by the caller's.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu(mu) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() { pthread_cond_destroy(&cv); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() { pthread_cond_wait(&cv, &mu->mu); }
  // False once `deadline` has passed (a wake-up may still come with it).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at;
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return pthread_cond_timedwait(&cv, &mu->mu, &at) == 0;
  }
  void Signal() { pthread_cond_signal(&cv); }
  void SignalAll() { pthread_cond_broadcast(&cv); }

 private:
  Mutex* const mu;
  pthread_cond_t cv;
};

// A reader-writer lock: exclusive for changes, shared for reads.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  ~SharedMutex() { pthread_rwlock_destroy(&rw); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void Lock() ACQUIRE() { pthread_rwlock_wrlock(&rw); }
  void Unlock() RELEASE() { pthread_rwlock_unlock(&rw); }
  void LockShared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw); }
  void UnlockShared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw); }

 private:
  pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
};

using WriterLock = ExclusiveLock<SharedMutex>;

class SCOPED_CAPABILITY ReaderLock {
  SharedMutex* const mu;

 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu(mu) { mu->LockShared(); }
  ~ReaderLock() RELEASE() { mu->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
};