/*
 * qvframe.h - the media frame format of qvServer's camera modules.
 *
 * A camera module (camera.so) puts every compressed access unit it receives
 * on the bus as one event of type QV_FRAME_TYPE: a video frame (H.264,
 * H.265, MJPEG) or an audio frame (AAC, G.711), exactly as the camera sent
 * it, never decoded or re-encoded. Other modules (the recorder archive.so, a
 * motion detector, a live view) subscribe to it. Plain C (C99 and later) and
 * C++; needs nothing but <stdint.h> and <stddef.h>, like qvplugin.h.
 *
 * Delivery
 *  - Type QV_FRAME_TYPE, posted with EVENT_SELECT_1 (0x002) by the camera's
 *    Read call thread as a paced read stream: one stream key per camera.
 *    Subscribe with masks[1] = QV_FRAME_DISPATCH_KEY and acceptWrite. The
 *    type's class (0x02) has bit 24 clear: frames are not counted events.
 *  - Pacing: the camera's next post waits until every receiver has let go of
 *    the previous frame. Copy what you keep, or retain a frame only until a
 *    thread of yours has used it (see "Holding stream frames" in the guide).
 *  - Frames of every camera arrive through the same Write; the camera name
 *    (and the event's streamKey) tell them apart.
 *
 * Payload: a QvFrameHeader, then `parametersSize` bytes of codec parameters,
 * then `dataSize` bytes of the access unit:
 *
 *     [QvFrameHeader, headerSize bytes][parameters][access unit]
 *
 * The core's payload copies come from malloc, so the header may be read in
 * place. Check a payload with qv_frame_check before using it; readers must
 * skip `headerSize` bytes (a later minor version may append fields) and
 * refuse a major version they do not know.
 *
 * Codec parameters are the codec's extradata as the camera delivered it:
 * for H.264 and H.265 either Annex B parameter sets (SPS and PPS, for H.265
 * also VPS, each after a 00 00 01 or 00 00 00 01 start code) or an avcC /
 * hvcC record; the access units are then Annex B or length-prefixed NAL
 * units to match (RTSP: Annex B; MP4 files: length-prefixed). AAC carries
 * its AudioSpecificConfig, or none when each frame starts with its own ADTS
 * header (MPEG-TS, HLS); MJPEG and G.711 have none. They come with the
 * first frame of every stream of a session (QV_FRAME_NEW_PARAMETERS), with
 * every key frame after that, so that a reader that starts late can begin
 * at the next key frame, and whenever the camera changes them (again
 * QV_FRAME_NEW_PARAMETERS).
 *
 * Sessions: a camera's connection is a session, numbered from 1 and counted
 * up at every reconnection. Timestamps are continuous within a session and
 * start again in the next; within a stream of a session dts increases
 * strictly and pts is never below dts. The first frame of a session, and
 * the first after frames were dropped, carries QV_FRAME_DISCONTINUITY.
 */
#ifndef QVSERVER_QVFRAME_H
#define QVSERVER_QVFRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header's layout: a reader accepts the major version it
 * knows and any minor version (which only appends fields). */
#define QV_FRAME_VERSION_MAJOR 1
#define QV_FRAME_VERSION_MINOR 0
#define QV_FRAME_VERSION ((QV_FRAME_VERSION_MAJOR << 8) | QV_FRAME_VERSION_MINOR)

/* "QVFR" in memory order on a little-endian machine. */
#define QV_FRAME_MAGIC 0x52465651u

/* Type word and keys. Dispatch key: (type & 0xFFFFFF) | (class << 1). */
#define QV_FRAME_TYPE 0x02000200u
#define QV_FRAME_DISPATCH_KEY 0x04000200u
#define QV_FRAME_SELECT 0x002u /* EVENT_SELECT_1 */

/* Codecs (QvFrameHeader.codec). Video below 0x100, audio from 0x100. */
#define QV_CODEC_UNKNOWN 0u
#define QV_CODEC_H264 1u
#define QV_CODEC_H265 2u
#define QV_CODEC_MJPEG 3u
#define QV_CODEC_AAC 0x101u
#define QV_CODEC_PCM_MULAW 0x102u /* G.711 mu-law */
#define QV_CODEC_PCM_ALAW 0x103u  /* G.711 A-law */
#define QV_CODEC_IS_AUDIO(codec) ((codec) >= 0x100u)

/* Flags (QvFrameHeader.flags). */
#define QV_FRAME_KEY 0x1u            /* a key frame: decoding may start here */
#define QV_FRAME_PARAMETERS 0x2u     /* parameters follow the header (size may be 0) */
#define QV_FRAME_NEW_PARAMETERS 0x4u /* first parameters of this stream in the session, or changed */
#define QV_FRAME_DISCONTINUITY 0x8u  /* first frame of a session, or frames were dropped before it */

/* pts or dts not known. */
#define QV_FRAME_NO_TIMESTAMP INT64_MIN

/* Longest camera name, without its terminating zero. The camera module
 * names cameras with letters, digits, '.', '_' and '-' only, never starting
 * with '.'; a reader that builds paths from a name checks it all the same. */
#define QV_CAMERA_NAME_MAX 63

/* The fixed part of every frame. No pointers: one layout for both widths.
 * All integers are the machine's (little-endian on every supported host). */
typedef struct QvFrameHeader {
    uint32_t magic;          /* QV_FRAME_MAGIC */
    uint16_t version;        /* QV_FRAME_VERSION of the writer */
    uint16_t headerSize;     /* bytes of this header: the parameters start here */
    uint32_t codec;          /* QV_CODEC_* */
    uint32_t flags;          /* QV_FRAME_* */
    uint32_t streamIndex;    /* the stream within the session: 0 video, 1 audio (or 0 alone) */
    uint32_t streamCount;    /* streams the camera forwards in this session (1 or 2) */
    uint32_t sequence;       /* the camera's frame number, all streams, since its module started */
    uint32_t session;        /* connection number, from 1 */
    uint32_t timeBaseNum;    /* pts, dts and duration are in timeBaseNum/timeBaseDen seconds */
    uint32_t timeBaseDen;
    int64_t pts;             /* presentation time, or QV_FRAME_NO_TIMESTAMP */
    int64_t dts;             /* decoding time, or QV_FRAME_NO_TIMESTAMP */
    int64_t duration;        /* in the time base; 0 when the source does not say */
    int64_t receivedUs;      /* wall clock when the camera module had the whole frame, us since 1970 */
    uint32_t width;          /* video: pixels; audio: 0 */
    uint32_t height;
    uint32_t sampleRate;     /* audio: samples per second; video: 0 */
    uint32_t channels;       /* audio: channel count; video: 0 */
    uint32_t frameRateNum;   /* video: nominal frames per second as a fraction; 0/0 unknown */
    uint32_t frameRateDen;
    uint32_t parametersSize; /* bytes of codec parameters after the header */
    uint32_t dataSize;       /* bytes of the access unit after the parameters */
    char camera[QV_CAMERA_NAME_MAX + 1]; /* the camera's name, zero-terminated */
    uint32_t reserved[6];    /* zero */
} QvFrameHeader;

/* Returns the payload's header when `data` holds a whole frame of a version
 * this header knows (magic, major version, sizes adding up to `length`, a
 * terminated camera name), else NULL. */
static inline const QvFrameHeader *qv_frame_check(const void *data, uint32_t length) {
    const QvFrameHeader *h = (const QvFrameHeader *)data;
    uint64_t total;
    if (data == NULL || length < sizeof(QvFrameHeader)) return NULL;
    if (h->magic != QV_FRAME_MAGIC || (h->version >> 8) != QV_FRAME_VERSION_MAJOR) return NULL;
    if (h->headerSize < sizeof(QvFrameHeader)) return NULL;
    total = (uint64_t)h->headerSize + h->parametersSize + h->dataSize;
    if (total != length || h->camera[QV_CAMERA_NAME_MAX] != '\0') return NULL;
    return h;
}

/* The codec parameters (parametersSize bytes) of a checked frame. */
static inline const uint8_t *qv_frame_parameters(const QvFrameHeader *h) {
    return (const uint8_t *)h + h->headerSize;
}

/* The access unit (dataSize bytes) of a checked frame. */
static inline const uint8_t *qv_frame_data(const QvFrameHeader *h) {
    return (const uint8_t *)h + h->headerSize + h->parametersSize;
}

/* ---- Layout pins (the same for 4-byte and 8-byte pointers) --------------- */

#if defined(__cplusplus)
#define QV_FRAME_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_FRAME_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QV_FRAME_CAT2(a, b) a##b
#define QV_FRAME_CAT(a, b) QV_FRAME_CAT2(a, b)
#define QV_FRAME_ASSERT(cond, msg) \
    typedef char QV_FRAME_CAT(qv_frame_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
#define QV_FRAME_AT(type, field, offset) \
    QV_FRAME_ASSERT(offsetof(type, field) == (offset), #type "." #field)

QV_FRAME_ASSERT(sizeof(QvFrameHeader) == 192, "sizeof QvFrameHeader");
QV_FRAME_AT(QvFrameHeader, magic, 0);
QV_FRAME_AT(QvFrameHeader, version, 4);
QV_FRAME_AT(QvFrameHeader, headerSize, 6);
QV_FRAME_AT(QvFrameHeader, codec, 8);
QV_FRAME_AT(QvFrameHeader, flags, 12);
QV_FRAME_AT(QvFrameHeader, streamIndex, 16);
QV_FRAME_AT(QvFrameHeader, streamCount, 20);
QV_FRAME_AT(QvFrameHeader, sequence, 24);
QV_FRAME_AT(QvFrameHeader, session, 28);
QV_FRAME_AT(QvFrameHeader, timeBaseNum, 32);
QV_FRAME_AT(QvFrameHeader, timeBaseDen, 36);
QV_FRAME_AT(QvFrameHeader, pts, 40);
QV_FRAME_AT(QvFrameHeader, dts, 48);
QV_FRAME_AT(QvFrameHeader, duration, 56);
QV_FRAME_AT(QvFrameHeader, receivedUs, 64);
QV_FRAME_AT(QvFrameHeader, width, 72);
QV_FRAME_AT(QvFrameHeader, height, 76);
QV_FRAME_AT(QvFrameHeader, sampleRate, 80);
QV_FRAME_AT(QvFrameHeader, channels, 84);
QV_FRAME_AT(QvFrameHeader, frameRateNum, 88);
QV_FRAME_AT(QvFrameHeader, frameRateDen, 92);
QV_FRAME_AT(QvFrameHeader, parametersSize, 96);
QV_FRAME_AT(QvFrameHeader, dataSize, 100);
QV_FRAME_AT(QvFrameHeader, camera, 104);
QV_FRAME_AT(QvFrameHeader, reserved, 168);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSERVER_QVFRAME_H */
