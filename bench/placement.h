// Where the benchmark's threads run, with --pin. Every variant then gets the
// same placement:
// slot 0 for the thread that delivers (the bus's dispatcher, the minimal
// queue's dispatcher), slots 1..P for the producers, then one per zmq
// subscriber thread. A slot is a processor the process may use, taken in
// turn (so on a small machine slots share processors). Fixed placement keeps
// the comparison from depending on where the scheduler happens to put the
// threads of each run. On a machine that other work keeps busy, pinning
// hurts more than it helps (a pinned thread cannot leave a busy processor),
// so it is not the default.
#pragma once

#include <sched.h>

#include <vector>

class Placement {
 public:
  // Pins the calling thread to the processor of `slot`; -1 leaves it free.
  static void Pin(int slot);

  // Pins the calling thread for its lifetime and puts its previous
  // processors back afterwards; threads it starts meanwhile inherit the pin.
  class Scoped {
   public:
    explicit Scoped(int slot);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    cpu_set_t previous;
    bool restore;
  };

 private:
  static const std::vector<int>& Processors();
};
