// Thread base for the core's long-lived and one-shot threads.
//
// A subclass overrides Execute (the thread's body) and optionally Cleanup,
// which runs on the same thread right after Execute. Start creates the OS
// thread; failing to create one ends the process ("pthread_create() failed").
//
// Two modes:
//  - owned (autoFree false): the owner calls Signal to ask the body to end,
//    may poll Finished, and WaitFor joins; the owner deletes the object.
//  - auto-free (autoFree true): the thread is detached and deletes its own
//    object after Cleanup. Nobody may touch the object after Start returns.
//
// Relax(ms) sleeps up to ms milliseconds and returns early, with true, once
// the thread has been signalled.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class Thread {
 public:
  explicit Thread(bool autoFree);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  // As Start for an owned thread that the caller can do without: false, and
  // nothing started, when the system cannot create it (no memory or address
  // space for its stack).
  bool TryStart();
  // Sets the signalled flag and cuts a running Relax short. Any thread.
  void Signal();
  // Joins the thread of an owned object; returns at once if not started.
  void WaitFor();

  bool Signalled() const { return signalled_.load(std::memory_order_acquire); }
  // Set once Execute and Cleanup have returned.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // The OS identity of the running thread, valid from inside Execute.
  pthread_t Id() const { return id_; }

 protected:
  virtual void Execute() = 0;
  virtual void Cleanup() {}
  // Called from the thread itself. True when cut short by Signal.
  bool Relax(int ms);

 private:
  static void* Entry(void* self);
  bool Create();  // false when pthread_create fails

  const bool autoFree_;
  pthread_t handle_{};    // written by Start, joined by WaitFor (owned only)
  pthread_t id_{};        // written by the thread itself at its start
  bool started_ = false;  // touched only by the owner
  bool joined_ = false;   // touched only by the owner
  std::atomic<bool> signalled_{false};
  std::atomic<bool> finished_{false};
  std::mutex relaxMutex_;
  std::condition_variable relaxCv_;  // wakes Relax; predicate is signalled_
};
