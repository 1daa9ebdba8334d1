/* The MQTT benchmark's other subscriber: records, for every segment event,
 * the time from its post (CLOCK_MONOTONIC microseconds, which the benchmark
 * puts in startTimeUs) to its delivery here. */
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>
#include <time.h>

#define SINK_ID 0x00424C54u
#define SINK_MAX (1u << 20)

static int64_t latencies[SINK_MAX];
static uint32_t count;

QV_EXPORT uint32_t qvbench_latencies(const int64_t **out);
uint32_t qvbench_latencies(const int64_t **out) {
    *out = latencies;
    return __atomic_load_n(&count, __ATOMIC_ACQUIRE);
}

QV_EXPORT void qvbench_latencies_reset(void);
void qvbench_latencies_reset(void) { __atomic_store_n(&count, 0, __ATOMIC_RELEASE); }

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
    info->id = SINK_ID;
    info->masks[3] = QV_SEGMENT_CLOSED_KEY | QV_CAMERA_STATE_KEY;
    info->acceptWrite = 1;
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    const QvSegmentEvent *e = qv_segment_check(req->event.data, req->event.length);
    struct timespec now;
    uint32_t n;
    (void)reply;
    if (e == NULL) return 0;
    clock_gettime(CLOCK_MONOTONIC, &now);
    n = __atomic_load_n(&count, __ATOMIC_RELAXED);
    if (n >= SINK_MAX) return 0;
    latencies[n] = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 - e->startTimeUs;
    __atomic_store_n(&count, n + 1, __ATOMIC_RELEASE);
    return 0;
}
