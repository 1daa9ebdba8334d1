/*
 * A receiver of the frames benchmark, standing for a recorder or a live view
 * that copies nothing: it subscribes to every FRAMES_TYPE frame, reads the
 * frame's first four and last byte, checks that the frame is the next of its
 * stream and intact, and counts it. It never retains a frame. It takes no
 * times of its own: a CPU clock reading costs more than such a Write (see
 * frames.cpp). It notes which threads deliver, so that qvbench can read
 * those threads' CPU clocks.
 *
 * Configuration, PATH.cfg: "id=N". qvbench reads the counters with
 * FrameReceiverStatistics (dlsym).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "bench/module_config.h"
#include "bench/frame_stats.h"
#include "plugin/qvplugin.h"

/* Written only by the thread that calls Write (the core's dispatcher). */
static FrameReceiverStats stats;

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
    memset(&stats, 0, sizeof stats);
    info->id = BenchConfiguredId();
    info->masks[1] = QV_DISPATCH_KEY(FRAMES_TYPE);
    info->acceptWrite = 1;
    info->error = info->id == 0;
    return 0;
}

int32_t Unload(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}

const FrameReceiverStats *FrameReceiverStatistics(void) { return &stats; }

static void NoteDeliverer(void) {
    clockid_t clock;
    int i, count = stats.delivererCount;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return;
    for (i = 0; i < count; ++i)
        if (stats.deliverers[i] == clock) return;
    if (count == FRAMES_MAX_DELIVERERS) return;
    stats.deliverers[count] = clock;
    __atomic_store_n(&stats.delivererCount, count + 1, __ATOMIC_RELEASE);
}

static void Bump(uint64_t *counter) { __atomic_store_n(counter, *counter + 1, __ATOMIC_RELEASE); }

int32_t Write(void *request, void *reply) {
    const WriteRequest *write = (const WriteRequest *)request;
    const EventBody *event = &write->event;
    const uint32_t index = event->streamKey - FRAMES_KEY_BASE - 1;
    (void)reply;
    NoteDeliverer();
    if (event->type == FRAMES_TYPE) {
        if (index >= FRAMES_MAX_SOURCES) {
            Bump(&stats.foreign);
        } else {
            const unsigned char *data = (const unsigned char *)event->data;
            uint32_t seq = 0;
            if (event->length >= 8) memcpy(&seq, data, sizeof seq);
            if (event->length < 8 || seq != stats.delivered[index] ||
                data[event->length - 1] != (unsigned char)seq)
                Bump(&stats.damaged);
            Bump(&stats.delivered[index]);
        }
    }
    return 0;
}
