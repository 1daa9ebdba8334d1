/*
 * A consumer of the frames of shape_source (or any event of its type),
 * written the way the module guide teaches: it receives them through Write,
 * keeps every Nth frame until its next Write (a recorder handing frames to a
 * writer thread does the same), and checks that each sender's stream frames
 * arrive in order (the sequence number at byte 8, as in the samples' frame
 * header).
 *
 * Configuration (PATH.cfg):
 *   id=N             module id (default 0x7200)
 *   retain_every=N   keep every Nth frame until the next Write (default 4; 0: never)
 *   write_ms=N       each Write takes N ms (default 0)
 *   first_write_ms=N the first Write takes N ms (default 0)
 *   release_in_call_ms=N  the first Write releases its frame N ms into the
 *                    call, before first_write_ms (a writer thread that is done
 *                    with a frame before Write returns does the same)
 *   crash_at=N       the Nth Write writes through a null pointer (default 0: never),
 *                    or through crash_address=N if given
 *   close_ms=N       Close takes N ms, as a file flush does (default 0)
 *   mask5=N          masks[5], the close order (default 0)
 *   release_at_close=0  keep the held frame through Close (default 1: release it)
 *   read_linger_ms=N the scheduler's start-up Read call waits for Close, then
 *                    N ms more, then reads the frame it holds (0: no Read)
 * It logs "sink receiving" at the 3rd Write, "sink holds a frame" when it
 * first keeps one, at Close "sink close writes=N
 * disorder=N", and when a lingering Read returns "sink read returns".
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define FRAME_KEY 0x04000100u /* dispatch key of type 0x02000100 */

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

static HostCallback post;
static uint32_t myId;
/* Dispatch thread only (Write), and Close once dispatch has ended. */
static void *held;
static long writes, disorder, retainEvery, writeMs;
#define MAX_SENDERS 8
static struct {
    uint32_t sender, last;
} seen[MAX_SENDERS];
static int senders;
static uint32_t heldLength;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int closed; /* guarded by lock */

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = request;
    ModuleInfo *info = reply;
    post = params->hostCallback;
    myId = (uint32_t)CFG("id", 0x7200);
    retainEvery = (long)CFG("retain_every", 4);
    writeMs = (long)CFG("write_ms", 0);
    held = NULL;
    writes = disorder = 0;
    senders = 0;
    pthread_mutex_lock(&lock);
    closed = 0;
    pthread_mutex_unlock(&lock);
    info->id = myId;
    info->useReadThreads = CFG("read_linger_ms", 0) > 0;
    info->masks[1] = FRAME_KEY;
    info->masks[5] = (uint32_t)CFG("mask5", 0);
    info->acceptWrite = 1;
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *req = request;
    WriteReply *rep = reply;
    if (held != NULL) {
        qvt_release(post, myId, held);
        held = NULL;
    }
    if (++writes == 3) probe_log("sink receiving");
    if (writes == 1 && CFG("release_in_call_ms", 0) > 0 && req->event.data != NULL) {
        sleep_ms((long)CFG("release_in_call_ms", 0));
        qvt_release(post, myId, req->event.data);
    }
    if (writes == 1 && CFG("first_write_ms", 0) > 0) sleep_ms((long)CFG("first_write_ms", 0));
    if (writes == CFG("crash_at", 0)) *(volatile int *)(uintptr_t)CFG("crash_address", 0) = 1;
    if (req->event.streamKey != 0 && req->event.length >= 12) {
        uint32_t sequence;
        int i;
        memcpy(&sequence, (const unsigned char *)req->event.data + 8, sizeof sequence);
        for (i = 0; i < senders && seen[i].sender != req->event.sender; ++i) {
        }
        if (i < senders) {
            if (sequence != seen[i].last + 1) ++disorder;
            seen[i].last = sequence;
        } else if (senders < MAX_SENDERS) {
            seen[senders].sender = req->event.sender;
            seen[senders++].last = sequence;
        }
    }
    if (retainEvery > 0 && writes % retainEvery == 0 && req->event.data != NULL) {
        if (writes == retainEvery) probe_log("sink holds a frame");
        held = req->event.data;
        heldLength = req->event.length;
        rep->retain = 1;
    }
    if (writeMs > 0) sleep_ms(writeMs);
    return 0;
}

/* A call that outlives Close and then still reads the frame it holds: the
 * core must keep that frame, and the library, for as long as the call runs. */
int32_t Read(void *request, void *reply) {
    unsigned sum = 0;
    (void)request;
    (void)reply;
    pthread_mutex_lock(&lock);
    while (!closed) pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    struct timespec ts = {0, 0};
    long ms = (long)CFG("read_linger_ms", 0);
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
    if (held != NULL)
        for (uint32_t i = 0; i < heldLength; ++i) sum += ((const unsigned char *)held)[i];
    probe_log("sink read returns sum=%u", sum);
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (held != NULL && CFG("release_at_close", 1)) {
        qvt_release(post, myId, held);
        held = NULL;
    }
    pthread_mutex_lock(&lock);
    closed = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    sleep_ms((long)CFG("close_ms", 0));
    probe_log("sink close writes=%ld disorder=%ld", writes, disorder);
    return 0;
}
