/*
 * Passes single bytes through two descriptors that the object owns from a successful Open until
 * its destructor. Open reports failure to its caller, whereas a failed Take or Pass ends the
 * process at once, so neither returns without its byte moved.
 */
#include "bench/turns.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longer than any one step takes, even when a cell fails at its bounds.
constexpr int PARTNER_QUIET_MS = 10 * 60 * 1000;

}  // namespace

std::unique_ptr<Turns> Turns::Open(const std::string& wait, const std::string& pass,
                                   std::string& error) {
  const int w = open(wait.c_str(), O_RDWR | O_CLOEXEC);
  if (w < 0) {
    error = wait + ": " + std::strerror(errno);
    return nullptr;
  }
  const int p = open(pass.c_str(), O_RDWR | O_CLOEXEC);
  if (p < 0) {
    error = pass + ": " + std::strerror(errno);
    // No Turns exists yet to close w; the message is built first because close may overwrite
    // errno.
    close(w);
    return nullptr;
  }
  return std::unique_ptr<Turns>(new Turns(w, p));
}

Turns::~Turns() {
  close(wait);
  close(pass);
}

void Turns::Take() {
  for (;;) {
    pollfd ready = {wait, POLLIN, 0};
    const int n = poll(&ready, 1, PARTNER_QUIET_MS);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted poll starts over with the full ten minutes, not the remainder.
      if (errno == EINTR) continue;
      break;
    }
    char byte;
    const ssize_t got = read(wait, &byte, 1);
    if (got == 1) return;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  std::fprintf(stderr, "qvbench: the other process of the lockstep did not pass its turn\n");
  std::_Exit(1);
}

void Turns::Pass() {
  const char byte = 't';
  // Retried only after a signal interrupts it.
  while (write(pass, &byte, 1) != 1) {
    if (errno != EINTR) {
      std::fprintf(stderr, "qvbench: cannot pass the turn: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
  }
}
