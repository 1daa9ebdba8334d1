/*
 * What every benchmark subscriber does with one delivery, whichever transport
 * brought it: touch the first and last payload byte, count the delivery, fold
 * it into a checksum, check that it is the next event of its producer, and
 * tell the harness. Plain C so that the subscriber module and the C++
 * harness share it; one thread writes a receiver, others only read it.
 */
#ifndef QV_BENCH_RECEIVER_H
#define QV_BENCH_RECEIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BENCH_MAX_PRODUCERS 16

/* Where a benchmark event's identity travels: in the event record's details
 * for the bus and the reference queue, in a message prefix for zmq. */
typedef struct BenchTag {
  uint32_t producer;
  uint32_t seq;
} BenchTag;

typedef struct BenchReceiver BenchReceiver;
typedef void (*BenchDelivered)(BenchReceiver *receiver, uint32_t producer, uint32_t seq);

struct BenchReceiver {
  uint64_t count;                     /* deliveries; written by the receiving thread only */
  uint64_t checksum;                  /* sum of BenchChecksumTerm over the deliveries */
  uint64_t errors;                    /* deliveries that were not the next of their producer */
  uint32_t next[BENCH_MAX_PRODUCERS]; /* the next seq expected from each producer */
  BenchDelivered delivered;           /* the harness's hook, called last */
  void *context;                      /* for the hook */
} __attribute__((aligned(64)));

/* The checksum term of one event as the producer made it. */
static inline uint64_t BenchChecksumTerm(uint32_t producer, uint32_t seq, uint32_t length) {
  uint64_t term = ((uint64_t)producer << 32) + seq;
  if (length > 0) term += (uint8_t)seq + (uint8_t)(seq >> 8 ^ producer);
  return term;
}

/* Fills the two bytes that subscribers read. */
static inline void BenchStampPayload(uint8_t *payload, uint32_t length, uint32_t producer,
                                     uint32_t seq) {
  if (length == 0) return;
  payload[0] = (uint8_t)seq;
  payload[length - 1] = (uint8_t)(seq >> 8 ^ producer);
}

static inline void BenchReceive(BenchReceiver *r, const uint8_t *payload, uint32_t length,
                                uint32_t producer, uint32_t seq) {
  uint64_t term = ((uint64_t)producer << 32) + seq;
  if (length > 0) term += payload[0] + payload[length - 1];
  if (producer >= BENCH_MAX_PRODUCERS || r->next[producer] != seq) {
    __atomic_store_n(&r->errors, r->errors + 1, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&r->next[producer], seq + 1, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&r->checksum, r->checksum + term, __ATOMIC_RELAXED);
  __atomic_store_n(&r->count, r->count + 1, __ATOMIC_RELEASE);
  if (r->delivered) r->delivered(r, producer, seq);
}

#ifdef __cplusplus
}
#endif

#endif
