/* The web benchmark's other subscriber: for every camera frame, the time
 * from the camera module having it (receivedUs, wall clock) to its
 * delivery here. Close writes "RECEIVED_US LATENCY_US" lines to the file
 * named by QVBENCH_WEB_SINK; the benchmark cuts them into its windows. */
#include <qvserver/qvframe.h>
#include <qvserver/qvplugin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define SINK_ID 0x00574C54u
#define SINK_MAX (1u << 18)

/* Written by Write (the dispatcher, one call at a time), read by Close
 * after the last Write. */
static int64_t received[SINK_MAX], latency[SINK_MAX];
static uint32_t count;

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
    info->id = SINK_ID;
    info->masks[1] = QV_FRAME_DISPATCH_KEY;
    info->acceptWrite = 1;
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    const QvFrameHeader *h = qv_frame_check(req->event.data, req->event.length);
    struct timespec now;
    (void)reply;
    if (h == NULL || count >= SINK_MAX) return 0;
    clock_gettime(CLOCK_REALTIME, &now);
    received[count] = h->receivedUs;
    latency[count] = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 - h->receivedUs;
    ++count;
    return 0;
}

int32_t Close(void *request, void *reply) {
    const char *path = getenv("QVBENCH_WEB_SINK");
    FILE *out;
    uint32_t i;
    (void)request;
    (void)reply;
    if (path == NULL || (out = fopen(path, "w")) == NULL) return 0;
    for (i = 0; i < count; ++i) fprintf(out, "%lld %lld\n", (long long)received[i], (long long)latency[i]);
    fclose(out);
    return 0;
}
