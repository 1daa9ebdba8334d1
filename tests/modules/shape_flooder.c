/*
 * A producer that posts faster than anyone can take: Open starts threads
 * that post ordinary events flat out, Close stops and joins them.
 *
 * Configuration (PATH.cfg):
 *   id=N          module id (default 0x7300)
 *   threads=N     posting threads (default 2)
 *   bytes=N       payload of each event (default 65536)
 *   burst=N       each thread posts N events, then stops (default 0: until Close)
 *   delay_ms=N    the threads begin N ms after Open (default 0)
 * At Close it logs "flooder close accepted=N no_memory=N other=N".
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define EVENT_TYPE 0x02000100u
#define MAX_THREADS 16

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

static HostCallback post;
static uint32_t myId;
static uint32_t bytes;
static long burst;
static pthread_t threads[MAX_THREADS];
static int started; /* Open and Close only */
static int stopping; /* atomic */
static long accepted, noMemory, other; /* atomic adds */

static void *flood(void *arg) {
    unsigned char *payload = calloc(1, bytes);
    long delay = (long)CFG("delay_ms", 0);
    struct timespec ts = {delay / 1000, (delay % 1000) * 1000000L};
    (void)arg;
    while (delay > 0 && nanosleep(&ts, &ts) != 0) {
    }
    long posted = 0;
    while (!__atomic_load_n(&stopping, __ATOMIC_ACQUIRE) && (burst == 0 || posted++ < burst)) {
        int32_t verdict = qvt_post(post, myId, EVENT_SELECT_1, EVENT_TYPE, 0, payload, bytes);
        long *counter = verdict == POST_ACCEPTED ? &accepted
                        : verdict == POST_NO_MEMORY ? &noMemory
                                                    : &other;
        __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
    }
    free(payload);
    return NULL;
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = request;
    ModuleInfo *info = reply;
    post = params->hostCallback;
    myId = (uint32_t)CFG("id", 0x7300);
    bytes = (uint32_t)CFG("bytes", 65536);
    burst = (long)CFG("burst", 0);
    info->id = myId;
    return 0;
}

int32_t Open(void *request, void *reply) {
    long n = (long)CFG("threads", 2);
    (void)request;
    (void)reply;
    __atomic_store_n(&stopping, 0, __ATOMIC_RELEASE);
    for (started = 0; started < n && started < MAX_THREADS; ++started)
        if (pthread_create(&threads[started], NULL, flood, NULL) != 0) break;
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    __atomic_store_n(&stopping, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    started = 0;
    probe_log("flooder close accepted=%ld no_memory=%ld other=%ld", accepted, noMemory, other);
    return 0;
}
