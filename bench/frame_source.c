/*
 * The frames benchmark's camera: one module serving N paced read streams, as
 * camera.so serves its cameras. Open opens streams 1..N of FRAMES_TYPE; the
 * Read call thread of each stream posts one frame per interval on it, paced
 * by the core (a post returns once the stream's previous frame is freed),
 * until a post is refused (the stream cancelled, the core stopping) or Close
 * arrives. The streams' intervals are staggered, as unsynchronised cameras'
 * are. Each frame carries its sequence number in its first four bytes and
 * the number's low byte in its last; the rest is written once.
 *
 * The module does nearly nothing of its own, and each Read thread keeps its
 * CPU time apart: inside the post calls (the core's work: the copy, the
 * queueing) and outside them (the module's: waiting for the next interval,
 * stamping the frame).
 *
 * Configuration, PATH.cfg: "id=N sources=N frame_bytes=N fps=N".
 * qvbench reads the streams' counters with FrameSourceStreams and ends the
 * streams with FrameSourceCancel (dlsym).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench/frame_stats.h"
#include "plugin/qvplugin.h"

static HostCallback post;
/* Set in Load, before any other entry point or call thread runs; read-only after. */
static uint32_t myId;
static int sources;
static uint32_t frameBytes;
static long intervalNs;

static FrameStream streams[FRAMES_MAX_SOURCES]; /* [i]: stream i's Read thread writes it */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* Close; on CLOCK_MONOTONIC, made in Load */
static int closing;         /* guarded by lock */

static int Configure(void) {
    Dl_info info;
    char path[4096];
    unsigned id = 0, bytes = 0, fps = 0;
    int count = 0, ok;
    FILE *file;
    if (dladdr((void *)&Configure, &info) == 0 || info.dli_fname == NULL) return 0;
    snprintf(path, sizeof path, "%s.cfg", info.dli_fname);
    file = fopen(path, "r");
    if (file == NULL) return 0;
    ok = fscanf(file, "id=%u sources=%d frame_bytes=%u fps=%u", &id, &count, &bytes, &fps) == 4;
    fclose(file);
    if (!ok || id == 0 || count < 1 || count > FRAMES_MAX_SOURCES || bytes < 8 || fps < 1 ||
        fps > 1000)
        return 0;
    myId = id;
    sources = count;
    frameBytes = bytes;
    intervalNs = 1000000000L / (long)fps;
    return 1;
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = (const LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;
    pthread_condattr_t attributes;
    post = params->hostCallback;
    memset(streams, 0, sizeof streams);
    closing = 0;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);
    info->error = !Configure();
    info->id = myId;
    info->masks[1] = QV_OPENING_KEY(FRAMES_TYPE); /* its openings start Read */
    info->useReadThreads = 1;
    return 0;
}

int32_t Unload(void *request, void *reply) {
    (void)request;
    (void)reply;
    pthread_cond_destroy(&wake);
    return 0;
}

static void PostControl(uint32_t flags, uint32_t key) {
    EventRecord ev;
    EventReply verdict;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&verdict, EventReply, 1);
    ev.sender = 0;
    ev.flags = flags;
    ev.type = FRAMES_TYPE;
    ev.streamKey = key;
    post(&ev, &verdict);
}

int32_t Open(void *request, void *reply) {
    int i;
    (void)request;
    (void)reply;
    for (i = 0; i < sources; ++i) PostControl(EVENT_SELECT_1, FRAMES_KEY_BASE + 1 + (uint32_t)i);
    return 0;
}

void FrameSourceCancel(void) {
    int i;
    for (i = 0; i < sources; ++i) PostControl(EVENT_CANCEL_STREAM, FRAMES_KEY_BASE + 1 + (uint32_t)i);
}

const FrameStream *FrameSourceStreams(int *count) {
    *count = sources;
    return streams;
}

static void Advance(struct timespec *t, long ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

static int Before(const struct timespec *a, const struct timespec *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/* Sleeps until `until` (CLOCK_MONOTONIC); 0 when Close came first. */
static int WaitUntil(const struct timespec *until) {
    int open;
    pthread_mutex_lock(&lock);
    while (!closing && pthread_cond_timedwait(&wake, &lock, until) != ETIMEDOUT) {
    }
    open = !closing;
    pthread_mutex_unlock(&lock);
    return open;
}

int32_t Read(void *request, void *reply) {
    const ReadRequest *req = (const ReadRequest *)request;
    const uint32_t index = req->streamKey - FRAMES_KEY_BASE - 1;
    FrameStream *stream;
    unsigned char *frame;
    struct timespec next, now;
    uint64_t mark, inside = 0, outside = 0, dropped = 0;
    uint32_t seq = 0;
    int32_t verdict = POST_ACCEPTED;
    (void)reply;
    if (req->streamKey == 0 || index >= (uint32_t)sources) return 0; /* the start-up call */
    stream = &streams[index];
    __atomic_store_n(&stream->serving, 1, __ATOMIC_RELEASE);
    frame = malloc(frameBytes);
    if (frame != NULL) {
        memset(frame, 0x5A, frameBytes);
        clock_gettime(CLOCK_MONOTONIC, &next);
        Advance(&next, intervalNs / sources * (long)index);
        mark = FramesThreadNs();
        while (WaitUntil(&next)) {
            EventRecord ev;
            EventReply answer;
            uint64_t before;
            /* The next interval; after a post held up longer than one, the
             * next frame goes at once and the missed ones are skipped. */
            Advance(&next, intervalNs);
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (Before(&next, &now)) next = now;
            memcpy(frame, &seq, sizeof seq);
            frame[frameBytes - 1] = (unsigned char)seq;
            QV_PRESET(&ev, EventRecord, 1);
            QV_PRESET(&answer, EventReply, 1);
            ev.sender = myId;
            ev.flags = EVENT_SELECT_1;
            ev.type = FRAMES_TYPE;
            ev.streamKey = req->streamKey;
            ev.data = frame;
            ev.length = frameBytes;
            before = FramesThreadNs();
            outside += before - mark;
            post(&ev, &answer);
            mark = FramesThreadNs();
            inside += mark - before;
            verdict = answer.result;
            __atomic_store_n(&stream->insideNs, inside, __ATOMIC_RELAXED);
            __atomic_store_n(&stream->outsideNs, outside, __ATOMIC_RELAXED);
            if (verdict == POST_ACCEPTED) {
                __atomic_store_n(&stream->accepted, ++seq, __ATOMIC_RELEASE);
            } else if (verdict == POST_NO_MEMORY) {
                __atomic_store_n(&stream->dropped, ++dropped, __ATOMIC_RELEASE);
            } else {
                break; /* the stream was cancelled, or the core stops */
            }
        }
        free(frame);
    }
    __atomic_store_n(&stream->lastVerdict, verdict, __ATOMIC_RELAXED);
    __atomic_store_n(&stream->ended, 1, __ATOMIC_RELEASE);
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    pthread_mutex_lock(&lock);
    closing = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    return 0;
}
