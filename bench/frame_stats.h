/*
 * What the frames benchmark's modules count, read by qvbench through dlsym
 * while they run. Every field has one writing thread (a stream's Read call
 * thread in the source, the delivering thread in a receiver) that stores it
 * with __atomic_store_n; qvbench loads it with __atomic_load_n.
 */
#ifndef QV_BENCH_FRAME_STATS_H
#define QV_BENCH_FRAME_STATS_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRAMES_MAX_SOURCES 64
#define FRAMES_TYPE 0x02000500u     /* class 2, code 0x500: never a counted event */
#define FRAMES_KEY_BASE 0x46520000u /* stream i (from 0) has key FRAMES_KEY_BASE + 1 + i */
#define FRAMES_MAX_DELIVERERS 4

/* One stream of the source, written by its Read call thread. */
typedef struct FrameStream {
  uint64_t accepted;   /* frames the core accepted */
  uint64_t dropped;    /* posts answered POST_NO_MEMORY: frames lost */
  uint64_t insideNs;   /* the thread's CPU time inside post calls (the core's), each */
                       /* with one clock reading's cost in it (frames.cpp) */
  uint64_t outsideNs;  /* its CPU time outside them: the module's own */
  int32_t serving;     /* 1 from the Read call's start */
  int32_t ended;       /* 1 once the Read call is about to return */
  int32_t lastVerdict; /* the verdict that ended it */
} FrameStream;

/* One receiver, written by whichever thread calls its Write. */
typedef struct FrameReceiverStats {
  uint64_t delivered[FRAMES_MAX_SOURCES]; /* per stream */
  uint64_t damaged; /* frames not the next of their stream, or with a wrong last byte */
  uint64_t foreign; /* frames of a key that is no stream of the source */
  clockid_t deliverers[FRAMES_MAX_DELIVERERS]; /* CPU clocks of the threads that called Write */
  int32_t delivererCount;
} FrameReceiverStats;

/* Signatures of the modules' functions that qvbench finds with dlsym. */
typedef const FrameStream *(*FrameSourceStreamsFn)(int *count);
typedef void (*FrameSourceCancelFn)(void);
typedef const FrameReceiverStats *(*FrameReceiverStatsFn)(void);

/* A thread's own CPU clock, in nanoseconds. */
static inline uint64_t FramesThreadNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

#ifdef __cplusplus
}
#endif

#endif
