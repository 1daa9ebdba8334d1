/*
 * Turns slot numbers into processors from the list the process may use and sets the calling
 * thread's affinity, for good or for the life of a scope.
 */
#include "bench/placement.h"

#include <pthread.h>

const std::vector<int>& Placement::Processors() {
  // The processors the process was started with, read once.
  static const std::vector<int> processors = [] {
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
    }
    return list;
  }();
  return processors;
}

void Placement::Pin(int slot) {
  const std::vector<int>& processors = Processors();
  if (slot < 0 || processors.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Slots wrap around: with four processors listed, slot 5 takes index 1.
  CPU_SET(processors[slot % processors.size()], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

Placement::Scoped::Scoped(int slot) {
  // The old mask must be read before Pin replaces it.
  restore = pthread_getaffinity_np(pthread_self(), sizeof previous, &previous) == 0;
  Pin(slot);
}

Placement::Scoped::~Scoped() {
  if (restore) pthread_setaffinity_np(pthread_self(), sizeof previous, &previous);
}
