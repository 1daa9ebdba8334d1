/*
 * Ties each variant name, which the report and summary look up as text, to its factory.
 */
#include "bench/transport.h"

std::vector<Variant> AvailableVariants() {
  std::vector<Variant> variants = {{"qvserver", MakeBusTransport},
                                   {"minimal", MakeMinimalTransport}};
#ifdef QV_BENCH_WITH_ZMQ
  variants.push_back({"zmq", MakeZmqTransport});
#endif
  return variants;
}
