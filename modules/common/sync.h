// The modules' lock and condition variable, with clang's thread-safety
// annotations: a member guarded by a Mutex is marked GUARDED_BY(name), and
// clang's -Wthread-safety checks every access (on gcc the marks are empty).
// The modules see only the public SDK, so they carry this small layer of
// their own rather than the core's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QVM_TSA(x) __attribute__((x))
#else
#define QVM_TSA(x)
#endif

#define CAPABILITY(x) QVM_TSA(capability(x))
#define SCOPED_CAPABILITY QVM_TSA(scoped_lockable)
#define GUARDED_BY(x) QVM_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QVM_TSA(pt_guarded_by(x))
#define REQUIRES(...) QVM_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QVM_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QVM_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QVM_TSA(release_capability(__VA_ARGS__))

namespace qvm {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu(mu) { mu->Lock(); }
  ~MutexLock() RELEASE() { mu->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu;
};

// A condition variable bound to one Mutex, which the caller holds. The waits
// are not annotated: the analysis cannot tie the bound Mutex to the caller's
// lock, and a wait gives the lock up and takes it back anyway.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CondVar(Mutex* mu) : mu(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu->mu, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // Returns false when `deadline` passed without a signal.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu->mu, std::adopt_lock);
    bool signalled = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv.notify_one(); }
  void SignalAll() { cv.notify_all(); }

 private:
  Mutex* const mu;
  std::condition_variable cv;
};

// A stop flag that threads can sleep on: SleepUntil returns early, and
// false, once Stop has been called. stopped() is one atomic load, cheap
// enough for FFmpeg's interrupt callback. Any thread.
class StopSignal {
 public:
  bool stopped() const { return stopFlag.load(); }
  void Stop() EXCLUDES(mu) {
    MutexLock lock(&mu);
    stopFlag = true;
    cv.SignalAll();
  }
  // False when stopped (before or during the sleep).
  bool SleepUntil(CondVar::Clock::time_point deadline) EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!stopFlag.load() && CondVar::Clock::now() < deadline) cv.WaitUntil(deadline);
    return !stopFlag.load();
  }

 private:
  Mutex mu;
  CondVar cv{&mu};
  std::atomic<bool> stopFlag{false};  // set under mu, so that a sleeper cannot miss it
};

}  // namespace qvm
