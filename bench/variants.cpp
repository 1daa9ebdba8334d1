/*
 * Pairs each name with a factory function; no transport is built until a caller invokes an entry's
 * make.
 */
#include "bench/transport.h"

std::vector<Variant> AvailableVariants() {
  std::vector<Variant> variants = {{"qvserver", MakeBusTransport},
                                   {"minimal", MakeMinimalTransport}};
#ifdef QV_BENCH_WITH_ZMQ
  variants.push_back({"zmq", MakeZmqTransport});
#endif
#ifdef QV_BENCH_WITH_LOCKFREE
  variants.push_back({"lockfree", MakeLockfreeTransport});
#endif
  return variants;
}
