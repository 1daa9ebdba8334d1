// Thread base for the core's long-lived and one-shot threads.
//
// A subclass overrides Execute (the thread's body) and optionally Cleanup,
// which runs on the same thread right after Execute. Start creates the OS
// thread; failing to create one ends the process ("pthread_create() failed").
//
// Two modes:
//  - owned (autoFree false): the owner calls Signal to ask the body to end,
//    and WaitFor joins; the owner deletes the object (ServiceThread, for the
//    core's long-lived threads, does both in its destructor).
//  - auto-free (autoFree true): the thread is detached and deletes its own
//    object after Cleanup. Nobody may touch the object after Start returns.
//
// Relax(ms) sleeps up to ms milliseconds and returns early, with true, once
// the thread has been signalled.
//
// Every thread started here runs with the signal mask the process started
// with, whoever creates it (a module's own thread may open a stream and so
// create a call thread), and with an alternate signal stack of its own: the
// core's threads call into modules, a module's calls and the threads it
// creates must see the mask the process started with, and a crash report
// must have a stack to run on when a module's code has wrecked the thread's
// own.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

#include "support/mutex.h"

// The signal mask of the main thread when the process's static initialisers
// ran: the mask the process started with.
const sigset_t& StartingSignalMask();

// The mask the core's threads run with: the starting mask, but under
// ThreadSanitizer with the process's signals blocked too (support/thread.cpp
// says why). A thread created outside Thread creates it with this mask.
const sigset_t& ThreadSignalMask();

// An alternate signal stack for the calling thread for the object's life, so
// that the handler of a fatal signal still runs when the thread's own stack
// is gone (overflowed, or the stack pointer wrecked). It lies above a guard
// page. A thread that already has one (a sanitizer runtime installs its own)
// keeps that one; without memory for it the thread runs on without.
class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  void* mapping = nullptr;  // guard page and stack, when this object installed them
  size_t mappingSize = 0;
};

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

  bool Signalled() const { return signalled.load(std::memory_order_acquire); }
  // Set once Execute and Cleanup have returned.
  // The OS identity of the running thread, valid from inside Execute.
  pthread_t Id() const { return id; }
  // Called from the thread itself. True when cut short by Signal.
  bool Relax(int ms);

 protected:
  virtual void Execute() = 0;
  virtual void Cleanup() {}

 private:
  static void* Entry(void* self);
  bool Create();  // false when pthread_create fails

  const bool autoFree;
  pthread_t handle{};    // written by Start, joined by WaitFor (owned only)
  pthread_t id{};        // written by the thread itself at its start
  bool started = false;  // touched only by the owner
  bool joined = false;   // touched only by the owner
  std::atomic<bool> signalled{false};
  // Held by Signal while it sets signalled and by Relax from its look at
  // signalled until it waits, so that a Signal cannot fall between the two
  // and be missed. It guards no member of its own: signalled stays atomic,
  // for Signalled() from any thread without the lock.
  Mutex relaxMutex;
  CondVar relaxCv{&relaxMutex};  // wakes Relax; its condition is signalled
};
