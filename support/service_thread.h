// A long-lived thread of the core: the dispatcher, the scheduler, the stop's
// call watch.
//
// Lifetime: its owner holds it in a std::unique_ptr and starts it; Signal
// asks the body to end (the body looks at Signalled and waits with Relax);
// destroying the object signals it and joins the thread, so the body has
// returned, and touches nothing more, once the owner's reset() returns. The
// body may use only what outlives that reset.
#pragma once

#include <functional>
#include <utility>

#include "support/thread.h"

class ServiceThread : public Thread {
 public:
  using Body = std::function<void(Thread&)>;
  explicit ServiceThread(Body body) : Thread(false), body(std::move(body)) {}
  ~ServiceThread() override {
    Signal();
    WaitFor();
  }

 protected:
  void Execute() override { body(*this); }

 private:
  const Body body;
};
