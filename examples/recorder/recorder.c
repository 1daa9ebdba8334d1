/*
 * recorder: a sample sink for framesource's video frames. It opens the frame
 * stream itself, keeps every frame it is given (retain) instead of copying
 * it, writes the frames to a file on a writer thread of its own and then
 * gives each one back to the core with an EVENT_RELEASE. Because the core
 * paces the source on the frame it still holds, a slow disk slows the source
 * down; no frame is dropped or copied on the way.
 *
 * Who opens the stream: recorder, from its Open, by posting a stream opening
 * (sender 0) of VIDEO_FRAME_TYPE with EVENT_SELECT_1 and its stream key.
 * After QV_RECORDER_FRAMES frames, and at Close, it cancels the stream, which
 * makes the source's next post fail and its Read call return.
 *
 * Environment (read at Load):
 *   QV_RECORDER_FILE    where the frames go, default "recording.qvf" in the
 *                       working directory (the core's executable directory)
 *   QV_RECORDER_FRAMES  how many frames to record before cancelling the
 *                       stream, default 300; 0 records until Close
 *
 * Threads: Load, Open, Close, Unload on the core's start/stop thread; Write
 * on the dispatch thread; the writer thread is recorder's own. The queue of
 * held frames and the counters are guarded by `lock`.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qvserver/qvplugin.h>
#include <qvsample/video_frame.h>

#define RECORDER_ID 0x00434552u  /* "REC" */
#define RECORDER_STREAM_KEY 0x51561u
#define MAX_HELD 64              /* the source is paced, so one or two are held at a time */

static HostCallback post;
static char path[4096];
static unsigned long frameLimit;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static void *held[MAX_HELD]; /* guarded by lock: frames retained, oldest at heldFirst */
static unsigned heldFirst, heldCount;  /* guarded by lock */
static int stopping;                   /* guarded by lock: Close has arrived */
static pthread_t writer;
static int writerRunning; /* written by Open and Close, while no Write can run */
static FILE *out;                      /* writer thread only, while it runs */

static void post_simple(uint32_t sender, uint32_t flags, void *data) {
    EventRecord ev;
    EventReply verdict;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&verdict, EventReply, 1);
    ev.sender = sender;
    ev.flags = flags;
    ev.data = data;
    ev.type = VIDEO_FRAME_TYPE;
    ev.streamKey = RECORDER_STREAM_KEY;
    post(&ev, &verdict);
}

/* A stream request has sender 0: opening is any flag word but the cancel word. */
static void open_stream(void) { post_simple(0, EVENT_SELECT_1, NULL); }
static void cancel_stream(void) { post_simple(0, EVENT_CANCEL_STREAM, NULL); }
/* Gives the core back a frame that Write retained; only sender and data are read. */
static void release(void *frame) { post_simple(RECORDER_ID, EVENT_RELEASE, frame); }

QV_EXPORT int32_t Load(void *request, void *reply) {
    const LoadParams *params = (const LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;
    const char *file = getenv("QV_RECORDER_FILE");
    const char *limit = getenv("QV_RECORDER_FRAMES");

    post = params->hostCallback;
    snprintf(path, sizeof path, "%s", file && *file ? file : "recording.qvf");
    frameLimit = limit && *limit ? strtoul(limit, NULL, 10) : 300;

    info->id = RECORDER_ID;
    info->masks[1] = VIDEO_FRAME_DISPATCH_KEY; /* frame deliveries */
    info->masks[5] = 1; /* close before framesource (mask 5 0): cancel, then drain */
    info->acceptWrite = 1;
    return 0;
}

/* Writes and releases held frames until Close has arrived and none is left. */
static void *write_frames(void *unused) {
    unsigned long written = 0;
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        void *frame;
        while (heldCount == 0 && !stopping) pthread_cond_wait(&changed, &lock);
        if (heldCount == 0) break;
        frame = held[heldFirst];
        heldFirst = (heldFirst + 1) % MAX_HELD;
        --heldCount;
        pthread_mutex_unlock(&lock);

        if (out != NULL) {
            fwrite(frame, 1, VIDEO_FRAME_SIZE, out);
            fflush(out); /* a reader of the file sees whole frames as they come */
        }
        release(frame); /* the frame must not be touched after this */
        if (++written == frameLimit) cancel_stream();

        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

QV_EXPORT int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    out = fopen(path, "wb");
    stopping = 0;
    heldFirst = heldCount = 0;
    writerRunning = pthread_create(&writer, NULL, write_frames, NULL) == 0;
    if (!writerRunning) {
        if (out) fclose(out);
        out = NULL;
        return 1; /* reported as OpenCode in the status document */
    }
    open_stream();
    return out != NULL ? 0 : 2;
}

QV_EXPORT int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    WriteReply *rep = (WriteReply *)reply;
    const EventBody *ev = &req->event;
    if (ev->type != VIDEO_FRAME_TYPE || ev->streamKey != RECORDER_STREAM_KEY ||
        ev->length != VIDEO_FRAME_SIZE || ev->data == NULL)
        return 0;
    pthread_mutex_lock(&lock);
    if (writerRunning && heldCount < MAX_HELD) {
        held[(heldFirst + heldCount) % MAX_HELD] = ev->data;
        ++heldCount;
        rep->retain = 1; /* the writer thread releases it once the frame is on disk */
        pthread_cond_signal(&changed);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Cancels the stream first, so that the source's next post fails instead of
 * waiting for a frame nobody will free, then lets the writer drain. */
QV_EXPORT int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (!writerRunning) return 0;
    cancel_stream();
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
    pthread_join(writer, NULL);
    writerRunning = 0;
    if (out != NULL) fclose(out);
    out = NULL;
    return 0;
}
