/*
 * qvharness.h - test a qvServer module in the test's own process.
 *
 * The harness runs the real core (loading, admission, dispatch, holds, read
 * streams, pacing, stop) on a temporary executable directory: the module
 * under test and optional probe modules are copied into its plugins/, the
 * core is started and stopped there, and the test posts events, opens and
 * cancels streams and reads what the probes received. At stop it reports
 * payloads a module retained and never released, calls still running at
 * unload, and every post the core refused. No daemon, no root, no system
 * log, no fixed path.
 *
 * One harness per process: the host callback reaches the core through a
 * process-wide pointer, so qvh_create fails while another harness exists.
 * Tests that need several run them in separate processes (ctest -j does).
 *
 * While started, the process's working directory is the harness directory
 * (the core keeps core.xml in its working directory); qvh_stop returns to
 * the previous one. Use absolute paths in a test that runs a core. Memory
 * throttling never starts by itself in the harness (it has no allocator
 * sample); to see a module's reaction, post the memory document yourself.
 *
 * Threads: call everything from one thread, the test's. Probes are called by
 * the core on its own threads and record under their own lock.
 *
 * Link: CMake target qvServerPlugin::harness (find_package(qvServerPlugin)),
 * or pkg-config qvserver-harness.
 */
#ifndef QVSERVER_QVHARNESS_H
#define QVSERVER_QVHARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <qvserver/qvplugin.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvh_harness qvh_harness;

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* A probe: a module the harness provides, subscribed as configured. It
 * records every delivery through Write, every Read call of a stream opening
 * (it returns at once) and, when asked, every broadcast (IOCTL 2 and 3:
 * the core's status and settings documents reach every module this way).
 * With retain set it keeps a hold on every payload it records until the
 * test releases it or the probe is closed; a retaining probe therefore paces
 * a stream it receives. */
typedef struct qvh_probe_config {
    uint32_t id;               /* unique among the loaded modules, not 0, not CORE_ID */
    uint32_t masks[9];         /* as ModuleInfo.masks; masks[5] orders closing */
    int accept_write;          /* receive matching events through Write */
    int use_read_threads;      /* record Read calls of matching stream openings */
    int broadcasts;            /* record IOCTL 2 and 3 deliveries too */
    int retain;                /* hold every payload until released or closed */
} qvh_probe_config;

/* How a probe got a record. */
enum {
    QVH_VIA_WRITE = 5,           /* Write: every field is set */
    QVH_VIA_BROADCAST_OTHERS = 2,/* IOCTL 2 (EVENT_BROADCAST_OTHERS): payload only */
    QVH_VIA_BROADCAST_ALL = 3,   /* IOCTL 3 (EVENT_BROADCAST_ALL): payload only */
    QVH_VIA_READ = 4             /* Read of a stream opening: stream_key and payload */
};

/* One thing a probe received. `data` is the harness's copy of the payload,
 * valid until the next qvh_start or qvh_destroy. */
typedef struct qvh_received {
    int via;
    uint32_t flags;        /* Write only */
    uint32_t type;         /* Write only */
    uint32_t sender;       /* Write only */
    uint32_t stream_key;   /* Write and Read */
    uint32_t length;
    const unsigned char *data; /* NULL when length is 0 */
    int held;              /* the probe still holds the core's buffer */
} qvh_received;

/* One post made through the host callback (by a module or by the test),
 * with the core's verdict. */
typedef struct qvh_post_record {
    uint32_t sender;
    uint32_t flags;
    uint32_t type;
    uint32_t stream_key;
    uint32_t length;
    int32_t result;        /* POST_ACCEPTED, POST_STREAM_REFUSED, ... */
} qvh_post_record;

/* A module with something to report at stop. */
typedef struct qvh_report_module {
    const char *file_name;         /* its name in plugins/ */
    uint32_t id;
    size_t retained_payloads;      /* payloads it retained and never released */
    int call_running_at_unload;    /* a Read or IOCTL 1 call outlived the unload grace time */
} qvh_report_module;

/* What qvh_stop found. Valid until the next qvh_start or qvh_destroy. */
typedef struct qvh_report {
    size_t module_count;           /* 0: every module released its holds and returned */
    const qvh_report_module *modules;
    size_t undelivered_events;     /* queued events the stop had no time to deliver */
    size_t refused_count;          /* posts the core refused (result != POST_ACCEPTED) */
    const qvh_post_record *refused;
} qvh_report;

/* A harness with an empty temporary directory; NULL with errno set when
 * the directory cannot be made or another harness exists (EBUSY). */
qvh_harness *qvh_create(void);
/* Stops the core if it runs and removes the directory. */
void qvh_destroy(qvh_harness *h);

/* The core's executable directory (its plugins/ is inside). */
const char *qvh_directory(const qvh_harness *h);

/* Copies the module at `path` into plugins/ under its own file name.
 * Before qvh_start. 0, or -1 with errno set. */
int qvh_add_module(qvh_harness *h, const char *path);
/* Adds a probe; returns its number (0, 1, ...) or -1. Before qvh_start. */
int qvh_add_probe(qvh_harness *h, const qvh_probe_config *config);

/* Starts the core: every module's Load, IOCTL 1 threads, Open, the status
 * document, dispatch and the scheduler. Clears what earlier runs recorded.
 * 0, or -1 when already started or the directory cannot be entered, and -1
 * with errno ENOENT (the core stopped again) when a module that the test
 * added was never loaded: a name the core does not list, a library that
 * does not open, one that exports no Load. The log says why, one line per
 * module ("module NAME was not loaded: ..."). A module whose own Load
 * refuses is not such a failure: the core logs it, and the start goes on. */
int qvh_start(qvh_harness *h);
/* Stops the core (close, unload, leftovers freed) and returns the report;
 * NULL when not started. Waits the core's unload grace time (3 s) for a
 * call that does not return. */
const qvh_report *qvh_stop(qvh_harness *h);

/* Posts `event` as its `sender` through the host callback; the verdict. */
int32_t qvh_post(qvh_harness *h, const EventRecord *event);
/* The same with the usual fields; details are zero. */
int32_t qvh_post_event(qvh_harness *h, uint32_t sender, uint32_t flags, uint32_t type,
                       const void *data, uint32_t length);
/* Opens read stream `stream_key` (sender 0): a Read call on every module
 * whose masks select `flags` and the opening key of `type`. */
int32_t qvh_open_stream(qvh_harness *h, uint32_t flags, uint32_t type, uint32_t stream_key,
                        const void *data, uint32_t length);
/* Cancels read stream `stream_key`. */
int32_t qvh_cancel_stream(qvh_harness *h, uint32_t stream_key);

/* Serving a read stream as a source does. A source's Read call posts its
 * frames with the stream's key, and each of those posts waits until the
 * payload of the one before has been freed (pacing), so a receiver that keeps
 * a frame holds the stream up. qvh_serve_stream lets the test be that
 * source: it starts a thread that the core takes for a Read call serving
 * `stream_key` (whether or not the stream was opened) and returns the
 * stream's number (0, 1, ...), or -1 when the core is not started. */
int qvh_serve_stream(qvh_harness *h, uint32_t stream_key);
/* Posts `event` from that thread with the stream's key (its streamKey is
 * replaced) and waits at most timeout_ms for the verdict. Returns the
 * verdict, or QVH_STILL_WAITING when the post waits longer for its previous
 * frame (the module under test keeps it): the post goes on waiting, as a
 * source's would, and the stream's next posts answer QVH_STILL_WAITING at
 * once until it has returned. -1 for an unknown or ended stream. */
int32_t qvh_stream_post(qvh_harness *h, int stream, const EventRecord *event, int timeout_ms);
/* The same with the usual fields; details are zero. */
int32_t qvh_stream_post_event(qvh_harness *h, int stream, uint32_t sender, uint32_t flags,
                              uint32_t type, const void *data, uint32_t length, int timeout_ms);
/* The stream's Read call returns: later posts on it answer -1. A post still
 * waiting keeps the thread until it returns (at the latest when the core
 * stops). 0, or -1 for an unknown stream. */
int qvh_end_stream(qvh_harness *h, int stream);
#define QVH_STILL_WAITING (-100)

/* Waits until probe `probe` has received at least `count` records, at
 * most timeout_ms; 1 when it has, 0 when the time ran out. */
int qvh_wait_received(qvh_harness *h, int probe, size_t count, int timeout_ms);
size_t qvh_received_count(qvh_harness *h, int probe);
/* Copies record `index` of probe `probe` into *out; 0 when out of range. */
int qvh_received_at(qvh_harness *h, int probe, size_t index, qvh_received *out);
/* Gives up the probe's hold on record `index` (a retaining probe); the
 * verdict, or -2 when the probe does not hold it. */
int32_t qvh_probe_release(qvh_harness *h, int probe, size_t index);
/* Gives up every hold of the probe; the number released. */
size_t qvh_probe_release_all(qvh_harness *h, int probe);

/* For module `index` of a report whose call outlived the unload grace time:
 * the call's entry point (ENTRY_READ or ENTRY_IOCTL) and the stream it
 * serves (0: none). 1, or 0 when there is no such module or call. */
int qvh_report_running_call(const qvh_report *report, size_t index, uint32_t *entry,
                            uint32_t *stream_key);

/* Every post seen through the host callback since qvh_start, in order. */
size_t qvh_post_count(qvh_harness *h);
int qvh_post_at(qvh_harness *h, size_t index, qvh_post_record *out);

/* The core's log lines since qvh_start ("plugin NAME load returned ..."),
 * also echoed to standard error. Valid until the next qvh_start. */
size_t qvh_log_count(qvh_harness *h);
const char *qvh_log_line(qvh_harness *h, size_t index);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
