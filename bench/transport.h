// One way of carrying benchmark events from producer threads to M
// subscribers. The harness owns the subscribers' BenchReceivers; a transport
// delivers into them and nothing else. Post is called concurrently, by one
// thread per producer index; a transport copies the payload before Post
// returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/receiver.h"

struct Cell {
  int producers = 1;
  int subscribers = 1;
  uint32_t size = 0;    // payload bytes
  bool pinned = false;  // threads on fixed processors (placement.h)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // False when the event was refused; the harness counts it as a failure.
  virtual bool Post(int producer, uint32_t seq, const uint8_t* payload, uint32_t length) = 0;
};

// Builds a transport for one cell, delivering into `receivers` (one per
// subscriber, in delivery order). Returns null with `error` set on failure.
using TransportFactory = std::unique_ptr<Transport> (*)(const Cell& cell,
                                                        std::vector<BenchReceiver*>& receivers,
                                                        std::string& error);

struct Variant {
  const char* name;
  TransportFactory make;
};

// The variants this build has, in output order: qvserver, minimal, zmq
// when ZeroMQ was found, lockfree when moodycamel's queue was.
std::vector<Variant> AvailableVariants();

std::unique_ptr<Transport> MakeBusTransport(const Cell&, std::vector<BenchReceiver*>&,
                                            std::string&);
std::unique_ptr<Transport> MakeMinimalTransport(const Cell&, std::vector<BenchReceiver*>&,
                                                std::string&);
#ifdef QV_BENCH_WITH_ZMQ
std::unique_ptr<Transport> MakeZmqTransport(const Cell&, std::vector<BenchReceiver*>&,
                                            std::string&);
#endif
#ifdef QV_BENCH_WITH_LOCKFREE
std::unique_ptr<Transport> MakeLockfreeTransport(const Cell&, std::vector<BenchReceiver*>&,
                                                 std::string&);
#endif
