/*
 * framesource: a sample video source. A stream opening of VIDEO_FRAME_TYPE
 * (see qvsample/video_frame.h) starts a Read call on a call thread of the
 * core; that call produces synthetic 64 KiB frames and posts each one with
 * the stream's key until the stream is cancelled or the module is closed.
 *
 * Pacing is the core's: while a call thread serves a read stream, each post
 * with a payload waits until the payload of the thread's previous post has
 * been freed, so a slow receiver slows the source down instead of letting
 * frames pile up. On top of that the source keeps its own frame rate, and
 * drops to a lower one while the core's memory document says Throttling="1".
 *
 * Environment (read at Load):
 *   QV_FRAMESOURCE_FPS            frames per second, default 10
 *   QV_FRAMESOURCE_THROTTLED_FPS  frames per second under throttling, default 2
 *
 * Threads: Load, Open, Close and Unload on the core's start/stop thread;
 * Write (the memory document) on the dispatch thread; Read on call threads,
 * any number at once, one per open stream. The shared state below is
 * guarded by `lock`.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <qvserver/qvplugin.h>
#include <qvsample/video_frame.h>

#define FRAMESOURCE_ID 0x00465352u /* "RSF" */

/* The core's memory document is an XML_DOCUMENT event posted with
 * EVENT_SELECT_2. */
#define MEMORY_DOCUMENT_KEY QV_DISPATCH_KEY(TYPE_XML_DOCUMENT)

static HostCallback post;
static unsigned normalIntervalMs = 100;
static unsigned throttledIntervalMs = 500;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* signalled on close and on a throttling change */
static int closing;         /* guarded by lock: Close has arrived */
static int throttled;       /* guarded by lock: the memory document said Throttling="1" */
static pthread_once_t wakeOnce = PTHREAD_ONCE_INIT;

/* Once per process: a Read call that outlived an earlier Close may still
 * wait on the condition variable when the library is loaded again. */
static void init_wake(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
}

static unsigned interval_from_env(const char *name, unsigned fallbackMs) {
    const char *text = getenv(name);
    long fps = text ? strtol(text, NULL, 10) : 0;
    if (fps <= 0 || fps > 1000) return fallbackMs;
    return (unsigned)(1000 / fps);
}

static uint64_t wall_clock_us(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

static void deadline_after(struct timespec *at, unsigned ms) {
    clock_gettime(CLOCK_MONOTONIC, at);
    at->tv_sec += ms / 1000;
    at->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (at->tv_nsec >= 1000000000L) {
        at->tv_sec += 1;
        at->tv_nsec -= 1000000000L;
    }
}

QV_EXPORT int32_t Load(void *request, void *reply) {
    const LoadParams *params = (const LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;

    pthread_once(&wakeOnce, init_wake);
    post = params->hostCallback;
    normalIntervalMs = interval_from_env("QV_FRAMESOURCE_FPS", 100);
    throttledIntervalMs = interval_from_env("QV_FRAMESOURCE_THROTTLED_FPS", 500);
    pthread_mutex_lock(&lock);
    closing = 0;
    throttled = 0;
    pthread_mutex_unlock(&lock);

    info->id = FRAMESOURCE_ID;
    info->masks[1] = VIDEO_FRAME_OPEN_KEY;  /* stream openings of the frame type */
    info->masks[2] = MEMORY_DOCUMENT_KEY;   /* the core's memory document */
    info->useReadThreads = 1;
    info->acceptWrite = 1;
    return 0;
}

/* Reads Throttling="0|1" from a memory document: <Memory ID=... Throttling="1" Time="..."/>. */
static int parse_memory_document(const char *text, uint32_t length, int *throttling) {
    static const char element[] = "<Memory ";
    static const char attribute[] = "Throttling=\"";
    const char *end = text + length;
    const char *p;
    size_t n;
    for (p = text; p + sizeof element - 1 <= end; ++p)
        if (memcmp(p, element, sizeof element - 1) == 0) break;
    if (p + sizeof element - 1 > end) return 0;
    for (; p + sizeof attribute <= end && *p != '>'; ++p) {
        n = sizeof attribute - 1;
        if (memcmp(p, attribute, n) == 0) {
            *throttling = p[n] != '0';
            return 1;
        }
    }
    return 0;
}

QV_EXPORT int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    int throttling;
    (void)reply;
    if (req->event.type != TYPE_XML_DOCUMENT || req->event.data == NULL) return 0;
    if (!parse_memory_document((const char *)req->event.data, req->event.length, &throttling))
        return 0;
    pthread_mutex_lock(&lock);
    if (throttled != throttling) {
        throttled = throttling;
        pthread_cond_broadcast(&wake);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Posts one frame; waits inside the core until the previous one is freed. */
static int32_t post_frame(uint8_t *frame, uint32_t streamKey) {
    EventRecord ev;
    EventReply verdict;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&verdict, EventReply, 1);
    ev.length = VIDEO_FRAME_SIZE;
    ev.data = frame;
    ev.sender = FRAMESOURCE_ID;
    ev.streamKey = streamKey;
    ev.flags = EVENT_SELECT_1;
    ev.type = VIDEO_FRAME_TYPE;
    post(&ev, &verdict);
    return verdict.result;
}

QV_EXPORT int32_t Read(void *request, void *reply) {
    const ReadRequest *req = (const ReadRequest *)request;
    uint32_t streamKey = req->streamKey;
    uint32_t sequence = 0;
    uint8_t *frame;
    (void)reply;

    /* The scheduler's start-up call carries no stream: nothing to produce. */
    if (streamKey == 0) return 0;
    frame = (uint8_t *)malloc(VIDEO_FRAME_SIZE);
    if (frame == NULL) return 0;

    pthread_mutex_lock(&lock);
    while (!closing) {
        VideoFrameHeader header;
        struct timespec next;
        unsigned intervalMs = throttled ? throttledIntervalMs : normalIntervalMs;
        int32_t result;

        header.magic = VIDEO_FRAME_MAGIC;
        header.streamKey = streamKey;
        header.sequence = sequence;
        header.flags = throttled ? VIDEO_FRAME_THROTTLED : 0;
        header.intervalMs = intervalMs;
        header.length = VIDEO_FRAME_SIZE;
        pthread_mutex_unlock(&lock);

        deadline_after(&next, intervalMs);
        header.timestampUs = wall_clock_us();
        memcpy(frame, &header, sizeof header);
        video_frame_fill_pixels(frame, sequence);
        /* The core copies the frame before the call returns, so one buffer serves every frame. */
        result = post_frame(frame, streamKey);

        pthread_mutex_lock(&lock);
        if (result == POST_ACCEPTED) {
            ++sequence;
        } else if (result != POST_NO_MEMORY) {
            break; /* the stream was cancelled, or the core is stopping */
        }
        /* Sleep until the next frame is due; Close and a throttling change wake us early. */
        while (!closing) {
            int waited = pthread_cond_timedwait(&wake, &lock, &next);
            if (waited == ETIMEDOUT) break;
            if (waited == 0 && intervalMs != (throttled ? throttledIntervalMs : normalIntervalMs))
                break; /* the rate changed: produce the next frame at the new rate now */
        }
    }
    pthread_mutex_unlock(&lock);
    free(frame);
    return 0;
}

QV_EXPORT int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* Stops every Read call: each one leaves its loop at its next wake-up or post. */
QV_EXPORT int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    pthread_mutex_lock(&lock);
    closing = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    return 0;
}

