/*
 * The commonest module: a paced stream source, written the way the module
 * guide teaches. Open opens a read stream of its own frame type; the Read
 * call that the opening starts posts frames on the stream as fast as pacing
 * lets it, until the stream is refused or Close arrives.
 *
 * Configuration (PATH.cfg):
 *   id=N            module id (default 0x7100)
 *   frame_bytes=N   payload of each frame (default 4096); its sequence number
 *                   sits at byte 8, as in the samples' frame header
 *   serve=0         only open the stream, serve no Read (default 1)
 *   own_thread=1    Open also starts a thread that posts an ordinary event
 *                   every millisecond; Close joins it
 *   linger_ms=N     Read returns N ms after Close (it ignores Close that long)
 *   never_return=1  Read never returns
 * It logs "source streaming" once 3 frames were accepted, and at Close
 * "source close frames=N" (accepted frames).
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define FRAME_TYPE 0x02000100u
#define FRAME_OPEN_KEY 0x01000100u /* (type & 0xFFFFFF) | (class >> 1) */
#define STREAM_KEY 7u

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

static HostCallback post;
static uint32_t myId;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int closing;      /* guarded by lock */
static long frames;      /* guarded by lock */
static pthread_t ticker;
static int tickerRunning; /* Open and Close only */

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static int is_closing(void) {
    pthread_mutex_lock(&lock);
    int c = closing;
    pthread_mutex_unlock(&lock);
    return c;
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = request;
    ModuleInfo *info = reply;
    post = params->hostCallback;
    myId = (uint32_t)CFG("id", 0x7100);
    pthread_mutex_lock(&lock);
    closing = 0;
    frames = 0;
    pthread_mutex_unlock(&lock);
    info->id = myId;
    info->masks[1] = FRAME_OPEN_KEY;
    info->useReadThreads = CFG("serve", 1) != 0;
    return 0;
}

static void *tick(void *arg) {
    unsigned char note[64] = {0};
    (void)arg;
    while (!is_closing()) {
        qvt_post(post, myId, EVENT_SELECT_1, FRAME_TYPE + 1, 0, note, sizeof note);
        sleep_ms(1);
    }
    return NULL;
}

int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    /* A stream opening: sender 0, the frame type, the key the frames carry. */
    qvt_post(post, 0, EVENT_SELECT_1, FRAME_TYPE, STREAM_KEY, NULL, 0);
    if (CFG("own_thread", 0)) tickerRunning = pthread_create(&ticker, NULL, tick, NULL) == 0;
    return 0;
}

int32_t Read(void *request, void *reply) {
    const ReadRequest *req = request;
    const uint32_t length = (uint32_t)CFG("frame_bytes", 4096);
    uint32_t sequence = 0;
    unsigned char *frame;
    (void)reply;
    if (req->streamKey == 0) return 0; /* the scheduler's start-up call */
    frame = calloc(1, length < 12 ? 12 : length);
    if (frame == NULL) return 0;
    while (!is_closing()) {
        memcpy(frame + 8, &sequence, sizeof sequence);
        int32_t verdict = qvt_post(post, myId, EVENT_SELECT_1, FRAME_TYPE, req->streamKey, frame,
                                   length);
        if (verdict == POST_ACCEPTED) {
            if (++sequence == 3) probe_log("source streaming");
        } else if (verdict != POST_NO_MEMORY) {
            break; /* the stream was cancelled, or the core is stopping */
        }
    }
    free(frame);
    pthread_mutex_lock(&lock);
    frames = sequence;
    if (CFG("never_return", 0)) {
        for (;;) pthread_cond_wait(&wake, &lock);
    }
    while (!closing) pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    sleep_ms((long)CFG("linger_ms", 0));
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    pthread_mutex_lock(&lock);
    closing = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    if (tickerRunning) pthread_join(ticker, NULL);
    tickerRunning = 0;
    pthread_mutex_lock(&lock);
    probe_log("source close frames=%ld", frames);
    pthread_mutex_unlock(&lock);
    return 0;
}
