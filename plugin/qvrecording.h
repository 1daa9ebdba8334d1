/*
 * qvrecording.h - the events of qvServer's camera and archive modules.
 *
 * camera.so posts a camera state event whenever a camera comes up or goes
 * down; archive.so posts a segment event for every recording segment it
 * closes. Modules that report or publish them (MQTT, a web interface)
 * subscribe to these types. Plain C (C99 and later) and C++; needs nothing
 * but <stdint.h> and <stddef.h>. The frames themselves are in qvframe.h.
 *
 * Delivery
 *  - Both types are posted with EVENT_SELECT_3 (0x008): subscribe with
 *    masks[3] = QV_CAMERA_STATE_KEY, QV_SEGMENT_CLOSED_KEY, or both ORed,
 *    and acceptWrite. Their class (0x02) has bit 24 clear: they are not
 *    counted events.
 *  - The sender is QV_CAMERA_MODULE_ID or QV_ARCHIVE_MODULE_ID; another
 *    module may post the same types, so check the sender when it matters.
 *  - Texts are UTF-8, zero-terminated within their arrays. Times are wall
 *    clock: seconds (or microseconds) since 1970-01-01 UTC.
 *  - While the core stops it takes no more events: segments closed by the
 *    stop itself are logged, not posted.
 *
 * Check a payload with the qv_*_check helpers before reading it: a later
 * minor version may append fields (readers use `size`), a new major version
 * changes the layout.
 */
#ifndef QVSERVER_QVRECORDING_H
#define QVSERVER_QVRECORDING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_RECORDING_VERSION_MAJOR 1
#define QV_RECORDING_VERSION_MINOR 0
#define QV_RECORDING_VERSION ((QV_RECORDING_VERSION_MAJOR << 8) | QV_RECORDING_VERSION_MINOR)

/* The modules' ids (ModuleInfo.id and the events' sender). */
#define QV_CAMERA_MODULE_ID 0x0051434Du  /* "MCQ" */
#define QV_ARCHIVE_MODULE_ID 0x00514152u /* "RAQ" */

#define QV_RECORDING_SELECT 0x008u /* EVENT_SELECT_3 */

/* ---- Camera state ---------------------------------------------------------- */

#define QV_CAMERA_STATE_TYPE 0x02000210u
#define QV_CAMERA_STATE_KEY 0x04000210u /* dispatch key, for masks[3] */
#define QV_CAMERA_STATE_MAGIC 0x53435651u /* "QVCS" */

#define QV_CAMERA_UP 1u   /* frames flow: the first frame of a session has been posted */
#define QV_CAMERA_DOWN 2u /* the camera cannot be reached, or its stream ended or stalled */

/* "camera up" and "camera down". A camera starts neither up nor down: its
 * first event says which it is (down when the first connection fails);
 * after that the events alternate, one per change. Retries that fail while
 * a camera is down post nothing. Payload: exactly this record. */
typedef struct QvCameraStateEvent {
    uint32_t magic;      /* QV_CAMERA_STATE_MAGIC */
    uint16_t version;    /* QV_RECORDING_VERSION */
    uint16_t size;       /* sizeof(QvCameraStateEvent) of the writer */
    uint32_t state;      /* QV_CAMERA_UP or QV_CAMERA_DOWN */
    uint32_t session;    /* the session that began (up) or ended (down); 0: none had begun */
    int64_t time;        /* when the state changed, seconds since 1970 */
    char camera[64];     /* the camera's name (its section in camera.conf) */
    char url[256];       /* its URL with any password shown as "***" */
    char reason[256];    /* down: why ("connection refused", "no data for 10 s", ...);
                            up: what it sends ("H.264 1920x1080 30 fps, AAC 48000 Hz") */
} QvCameraStateEvent;

/* ---- Segment closed -------------------------------------------------------- */

#define QV_SEGMENT_CLOSED_TYPE 0x02000220u
#define QV_SEGMENT_CLOSED_KEY 0x04000220u /* dispatch key, for masks[3] */
#define QV_SEGMENT_MAGIC 0x47535651u      /* "QVSG" */

/* QvSegmentEvent.flags */
#define QV_SEGMENT_CUT_SHORT 0x1u /* ended early by a write error: the file ends at its last
                                     whole fragment */

/* A closed segment: a fragmented MP4 file that plays as it is. Payload:
 * this record, then `pathLength` bytes of the file's absolute path and a
 * terminating zero (qv_segment_path). */
typedef struct QvSegmentEvent {
    uint32_t magic;       /* QV_SEGMENT_MAGIC */
    uint16_t version;     /* QV_RECORDING_VERSION */
    uint16_t size;        /* sizeof(QvSegmentEvent) of the writer: the path starts here */
    int64_t startTime;    /* seconds since 1970 of its first frame: the time in its file name */
    int64_t startTimeUs;  /* the same in microseconds */
    uint64_t bytes;       /* size of the file */
    uint32_t durationMs;  /* playing time */
    uint32_t frames;      /* video frames (audio frames when there is no video) */
    uint32_t session;     /* the camera's session it was recorded from */
    uint32_t pathLength;  /* bytes of the path, without the terminating zero */
    char camera[64];      /* the camera's name */
    uint32_t flags;       /* QV_SEGMENT_* */
    uint32_t reserved;    /* zero */
} QvSegmentEvent;

/* ---- Checking a payload ---------------------------------------------------- */

/* The event in `data` when it is a camera state event this header knows. */
static inline const QvCameraStateEvent *qv_camera_state_check(const void *data, uint32_t length) {
    const QvCameraStateEvent *e = (const QvCameraStateEvent *)data;
    if (data == NULL || length < sizeof(QvCameraStateEvent)) return NULL;
    if (e->magic != QV_CAMERA_STATE_MAGIC || (e->version >> 8) != QV_RECORDING_VERSION_MAJOR)
        return NULL;
    if (e->size < sizeof(QvCameraStateEvent) || e->size > length) return NULL;
    if (e->camera[63] != '\0' || e->url[255] != '\0' || e->reason[255] != '\0') return NULL;
    return e;
}

/* The event in `data` when it is a segment event this header knows, with
 * its path inside the payload and terminated. */
static inline const QvSegmentEvent *qv_segment_check(const void *data, uint32_t length) {
    const QvSegmentEvent *e = (const QvSegmentEvent *)data;
    if (data == NULL || length < sizeof(QvSegmentEvent)) return NULL;
    if (e->magic != QV_SEGMENT_MAGIC || (e->version >> 8) != QV_RECORDING_VERSION_MAJOR)
        return NULL;
    if (e->size < sizeof(QvSegmentEvent) || e->camera[63] != '\0') return NULL;
    if ((uint64_t)e->size + e->pathLength + 1 != length) return NULL;
    if (((const char *)data)[length - 1] != '\0') return NULL;
    return e;
}

/* The path of a checked segment event, zero-terminated. */
static inline const char *qv_segment_path(const QvSegmentEvent *e) {
    return (const char *)e + e->size;
}

/* ---- Layout pins (the same for 4-byte and 8-byte pointers) --------------- */

#if defined(__cplusplus)
#define QV_RECORDING_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_RECORDING_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QV_RECORDING_CAT2(a, b) a##b
#define QV_RECORDING_CAT(a, b) QV_RECORDING_CAT2(a, b)
#define QV_RECORDING_ASSERT(cond, msg) \
    typedef char QV_RECORDING_CAT(qv_recording_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
#define QV_RECORDING_AT(type, field, offset) \
    QV_RECORDING_ASSERT(offsetof(type, field) == (offset), #type "." #field)

QV_RECORDING_ASSERT(sizeof(QvCameraStateEvent) == 600, "sizeof QvCameraStateEvent");
QV_RECORDING_AT(QvCameraStateEvent, magic, 0);
QV_RECORDING_AT(QvCameraStateEvent, version, 4);
QV_RECORDING_AT(QvCameraStateEvent, size, 6);
QV_RECORDING_AT(QvCameraStateEvent, state, 8);
QV_RECORDING_AT(QvCameraStateEvent, session, 12);
QV_RECORDING_AT(QvCameraStateEvent, time, 16);
QV_RECORDING_AT(QvCameraStateEvent, camera, 24);
QV_RECORDING_AT(QvCameraStateEvent, url, 88);
QV_RECORDING_AT(QvCameraStateEvent, reason, 344);

QV_RECORDING_ASSERT(sizeof(QvSegmentEvent) == 120, "sizeof QvSegmentEvent");
QV_RECORDING_AT(QvSegmentEvent, magic, 0);
QV_RECORDING_AT(QvSegmentEvent, version, 4);
QV_RECORDING_AT(QvSegmentEvent, size, 6);
QV_RECORDING_AT(QvSegmentEvent, startTime, 8);
QV_RECORDING_AT(QvSegmentEvent, startTimeUs, 16);
QV_RECORDING_AT(QvSegmentEvent, bytes, 24);
QV_RECORDING_AT(QvSegmentEvent, durationMs, 32);
QV_RECORDING_AT(QvSegmentEvent, frames, 36);
QV_RECORDING_AT(QvSegmentEvent, session, 40);
QV_RECORDING_AT(QvSegmentEvent, pathLength, 44);
QV_RECORDING_AT(QvSegmentEvent, camera, 48);
QV_RECORDING_AT(QvSegmentEvent, flags, 112);
QV_RECORDING_AT(QvSegmentEvent, reserved, 116);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSERVER_QVRECORDING_H */
