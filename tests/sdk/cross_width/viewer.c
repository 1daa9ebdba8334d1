/*
 * viewer: a module built out of tree against the installed SDK, for the
 * width of the core it is loaded into, that works with the core's own
 * samples through every path a record takes:
 *
 *  - Load: the LoadParams the core filled in;
 *  - an event of its own with a payload and every details byte set, posted
 *    from Open and delivered back to it (and printed by the monitor sample);
 *  - the status document as an IOCTL broadcast;
 *  - a stream of framesource's frames that it opens, holds (retain) and
 *    releases from a thread of its own after a pause; the core paces the
 *    source on the held frame, so no frame may come while one is held;
 *  - the stream's cancellation.
 *
 * Every line it prints starts with "viewer: "; a fault prints
 * "viewer: FAIL ...". The sizes the core put into the record headers are
 * printed for the test to compare with the width's layouts. After FRAMES
 * frames it prints "viewer: done ...".
 *
 * Threads: Load, Open, Close, Unload on the core's start/stop thread; Write
 * and IOCTL on the dispatch thread; the releaser is the module's own. The
 * state below `lock` is guarded by it.
 */
#define _GNU_SOURCE /* memmem */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <qvserver/qvplugin.h>
#include <qvsample/video_frame.h>

#define VIEWER_ID 0x00564957u  /* "WIV" */
#define STREAM_KEY 0x00005157u
#define ECHO_TYPE 0x03000200u  /* class 3: not counted */
#define ECHO_DISPATCH_KEY 0x06000200u /* (type & 0xFFFFFF) | ((type & 0xFF000000) << 1) */
#define FRAMES 5
#define HOLD_MS 100

static const char echoText[] = "ping from viewer";
static HostCallback post;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static void *heldFrame;      /* the frame held, until the releaser takes it */
static uint32_t heldSequence;
static int holding;          /* a frame is held and not yet released */
static uint32_t frames;      /* frames taken */
static int stopping;
static int releaserRunning;
static pthread_t releaser;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    static pthread_mutex_t out = PTHREAD_MUTEX_INITIALIZER;
    va_list args;
    pthread_mutex_lock(&out);
    fputs("viewer: ", stdout);
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
    pthread_mutex_unlock(&out);
}

static uint8_t detail_byte(unsigned i) { return (uint8_t)(i * 7u + 1u); }

static int32_t post_event(uint32_t sender, uint32_t flags, uint32_t type, uint32_t key, const void *data,
                    uint32_t length, int withDetails) {
    EventRecord ev;
    EventReply verdict;
    unsigned i;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&verdict, EventReply, 1);
    ev.sender = sender;
    ev.flags = flags;
    ev.type = type;
    ev.streamKey = key;
    ev.data = (void *)data;
    ev.length = length;
    if (withDetails)
        for (i = 0; i < sizeof ev.details; ++i) ev.details[i] = detail_byte(i);
    post(&ev, &verdict);
    return verdict.result;
}

static void sleep_ms(unsigned ms) {
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* Holds each frame for a while, checks it is still whole, and gives it back. */
static void *release_frames(void *unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        void *frame;
        uint32_t sequence, taken;
        while (heldFrame == NULL && !stopping) pthread_cond_wait(&changed, &lock);
        if (heldFrame == NULL) break;
        frame = heldFrame;
        sequence = heldSequence;
        pthread_mutex_unlock(&lock);

        /* A frame the source posted now would break the pacing. */
        sleep_ms(HOLD_MS);
        if (!video_frame_pixels_intact((const uint8_t *)frame, sequence))
            say("FAIL: held frame %u changed", sequence);

        pthread_mutex_lock(&lock);
        heldFrame = NULL;
        holding = 0;
        taken = frames;
        pthread_mutex_unlock(&lock);
        if (taken == FRAMES) {
            /* Cancelled first: the source's next post then fails instead of waiting. */
            int32_t cancelled = post_event(0, EVENT_CANCEL_STREAM, VIDEO_FRAME_TYPE, STREAM_KEY, NULL, 0, 0);
            if (cancelled != POST_ACCEPTED) say("FAIL: cancel answered %d", cancelled);
        }
        if (post_event(VIEWER_ID, EVENT_RELEASE, 0, 0, frame, 0, 0) != POST_ACCEPTED)
            say("FAIL: release of frame %u refused", sequence);
        if (taken == FRAMES) say("done: %u frames intact, each held and released, paced", taken);
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

QV_EXPORT int32_t Load(void *request, void *reply) {
    const LoadParams *params = (const LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;
    say("load params %u bytes, version %u; module info %u bytes", params->header.size,
        params->header.version, info->header.size);
    if (params->header.size != sizeof(LoadParams) || info->header.size != sizeof(ModuleInfo))
        say("FAIL: the core's Load records are not this module's");
    post = params->hostCallback;
    info->id = VIEWER_ID;
    info->masks[1] = VIDEO_FRAME_DISPATCH_KEY;
    info->masks[3] = ECHO_DISPATCH_KEY;
    info->masks[5] = 1; /* closed before framesource (mask 5 0) */
    info->acceptWrite = 1;
    return 0;
}

QV_EXPORT int32_t Open(void *request, void *reply) {
    char echo[sizeof echoText];
    int32_t result;
    (void)request;
    (void)reply;
    stopping = 0;
    releaserRunning = pthread_create(&releaser, NULL, release_frames, NULL) == 0;
    if (!releaserRunning) {
        say("FAIL: no releaser thread");
        return 1;
    }
    /* The core copies the payload: the buffer is overwritten once posted. */
    memcpy(echo, echoText, sizeof echo);
    result = post_event(VIEWER_ID, EVENT_SELECT_3, ECHO_TYPE, 0, echo, (uint32_t)strlen(echo), 1);
    memset(echo, 'x', sizeof echo);
    if (result != POST_ACCEPTED) say("FAIL: echo answered %d", result);
    result = post_event(0, EVENT_SELECT_1, VIDEO_FRAME_TYPE, STREAM_KEY, NULL, 0, 0);
    if (result != POST_ACCEPTED) say("FAIL: stream opening answered %d", result);
    return 0;
}

static void take_echo(const EventBody *ev) {
    unsigned i;
    if (ev->sender != VIEWER_ID || ev->length != strlen(echoText) || ev->data == NULL ||
        memcmp(ev->data, echoText, ev->length) != 0) {
        say("FAIL: echo arrived as sender 0x%08x length %u", ev->sender, ev->length);
        return;
    }
    for (i = 0; i < sizeof ev->details; ++i) {
        if (ev->details[i] != detail_byte(i)) {
            say("FAIL: echo details byte %u is %u", i, ev->details[i]);
            return;
        }
    }
    say("echo intact: %u payload bytes, %u details bytes", ev->length, (unsigned)sizeof ev->details);
}

static void take_frame(const EventBody *ev, WriteReply *rep) {
    VideoFrameHeader header;
    if (ev->streamKey != STREAM_KEY || ev->length != VIDEO_FRAME_SIZE || ev->data == NULL) {
        say("FAIL: frame arrived with key 0x%x length %u", ev->streamKey, ev->length);
        return;
    }
    memcpy(&header, ev->data, sizeof header);
    pthread_mutex_lock(&lock);
    if (frames == FRAMES) {
        pthread_mutex_unlock(&lock);
        return; /* came before the cancellation: not held */
    }
    if (holding) say("FAIL: frame %u came while frame %u was held", header.sequence, heldSequence);
    if (header.magic != VIDEO_FRAME_MAGIC || header.streamKey != STREAM_KEY ||
        header.sequence != frames ||
        !video_frame_pixels_intact((const uint8_t *)ev->data, header.sequence))
        say("FAIL: frame %u is not frame %u of the stream, whole", header.sequence, frames);
    ++frames;
    heldFrame = ev->data;
    heldSequence = header.sequence;
    holding = 1;
    rep->retain = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

QV_EXPORT int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    static int shown;
    if (!shown) {
        shown = 1;
        say("write request %u bytes, reply %u bytes", req->header.size,
            ((const WriteReply *)reply)->header.size);
    }
    if (req->header.size != sizeof(WriteRequest) || req->threaded != 0)
        say("FAIL: write request of %u bytes, threaded %u", req->header.size, req->threaded);
    if (req->event.type == ECHO_TYPE)
        take_echo(&req->event);
    else if (req->event.type == VIDEO_FRAME_TYPE)
        take_frame(&req->event, (WriteReply *)reply);
    return 0;
}

QV_EXPORT int32_t IOCTL(void *request, void *reply) {
    const IoctlRequest *req = (const IoctlRequest *)request;
    const char *text = (const char *)req->input.data;
    (void)reply;
    if (req->command != IOCTL_BROADCAST_OTHERS || text == NULL) return 0;
    if (req->input.header.size != sizeof(IoctlData))
        say("FAIL: ioctl data of %u bytes", req->input.header.size);
    /* The status document: it lists every module by file name. */
    if (memmem(text, req->input.length, "<Modules>", 9) != NULL) {
        int listed = memmem(text, req->input.length, "Filename=\"viewer.so\"", 20) != NULL &&
                     memmem(text, req->input.length, "Filename=\"framesource.so\"", 25) != NULL;
        say("ioctl request %u bytes, data %u bytes; status document %s", req->header.size,
            req->input.header.size, listed ? "lists viewer.so and framesource.so" : "FAIL");
    }
    return 0;
}

QV_EXPORT int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (!releaserRunning) return 0;
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
    pthread_join(releaser, NULL);
    releaserRunning = 0;
    return 0;
}
