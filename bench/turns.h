// Lockstep between two qvbench processes (scripts/bench-compare). Before
// each step of a measurement a process waits for one byte on its wait FIFO;
// after it, it writes one byte to its pass FIFO, which is the other's wait
// FIFO. The two then measure in alternation, step by step, never at the same
// time, and whatever the machine does to one step it does to the other's
// steps around it too. Both must run the same grid with the same options, so
// that they take the same number of steps.
#pragma once

#include <memory>
#include <string>

class Turns {
 public:
  // Opens both FIFOs (read and write, so that neither open waits for the
  // other process). Null with `error` set when one cannot be opened.
  static std::unique_ptr<Turns> Open(const std::string& wait, const std::string& pass,
                                     std::string& error);
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits for the turn. A partner that has not passed for minutes has died
  // or hangs: the process then ends with status 1 rather than wait forever.
  void Take();
  void Pass();

 private:
  Turns(int wait, int pass) : wait(wait), pass(pass) {}
  int wait;
  int pass;
};

// Runs `step` in its turn; without turns, at once.
template <class Step>
void InTurn(Turns* turns, const Step& step) {
  if (turns) turns->Take();
  step();
  if (turns) turns->Pass();
}
