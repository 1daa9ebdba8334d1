/*
 * video_frame.h - the synthetic video frames that the framesource sample
 * produces and the recorder sample stores; shared by the two samples and
 * their tests. Plain C, no dependency but <stdint.h>.
 *
 * The frame stream, as the two samples agree on it:
 *  - A stream opening (sender 0) of type VIDEO_FRAME_TYPE with flags
 *    EVENT_SELECT_1 starts framesource's Read on a call thread. Openings are
 *    matched with the type's class shifted right by one bit, so framesource
 *    subscribes with masks[1] = VIDEO_FRAME_OPEN_KEY.
 *  - Every frame is an event of type VIDEO_FRAME_TYPE with flags
 *    EVENT_SELECT_1 and the stream's key. Deliveries are matched with the
 *    class shifted left by one bit, so recorder subscribes with
 *    masks[1] = VIDEO_FRAME_DISPATCH_KEY.
 */
#ifndef QVSAMPLE_VIDEO_FRAME_H
#define QVSAMPLE_VIDEO_FRAME_H

#include <stdint.h>

#define VIDEO_FRAME_TYPE 0x02000100u         /* type class 0x02, type code 0x000100 */
#define VIDEO_FRAME_OPEN_KEY 0x01000100u     /* (type & 0xFFFFFF) | ((type & 0xFF000000) >> 1) */
#define VIDEO_FRAME_DISPATCH_KEY 0x04000100u /* (type & 0xFFFFFF) | ((type & 0xFF000000) << 1) */

#define VIDEO_FRAME_MAGIC 0x52465651u /* "QVFR" little-endian */
#define VIDEO_FRAME_SIZE 65536u       /* bytes per frame, header included */

/* flags of a frame */
#define VIDEO_FRAME_THROTTLED 0x1u /* produced while memory throttling was in force */

/* The first bytes of every frame; the pixels follow. */
typedef struct VideoFrameHeader {
    uint32_t magic;       /* VIDEO_FRAME_MAGIC */
    uint32_t streamKey;   /* the stream the frame belongs to */
    uint32_t sequence;    /* 0, 1, 2, ... within one stream */
    uint32_t flags;       /* VIDEO_FRAME_* */
    uint32_t intervalMs;  /* the frame interval the source was running at */
    uint32_t length;      /* VIDEO_FRAME_SIZE */
    uint64_t timestampUs; /* wall clock at capture, microseconds since the epoch */
} VideoFrameHeader;

/* The pixel byte at offset i of frame `sequence`: a pattern that differs from
 * frame to frame, so that a torn, stale or shuffled frame is detectable. */
static inline uint8_t video_frame_pixel(uint32_t sequence, uint32_t i) {
    return (uint8_t)(sequence * 131u + i * 7u + (i >> 8));
}

static inline void video_frame_fill_pixels(uint8_t *frame, uint32_t sequence) {
    uint32_t i;
    for (i = (uint32_t)sizeof(VideoFrameHeader); i < VIDEO_FRAME_SIZE; ++i)
        frame[i] = video_frame_pixel(sequence, i);
}

/* 1 when the pixels of a whole frame match its header's sequence number. */
static inline int video_frame_pixels_intact(const uint8_t *frame, uint32_t sequence) {
    uint32_t i;
    for (i = (uint32_t)sizeof(VideoFrameHeader); i < VIDEO_FRAME_SIZE; ++i)
        if (frame[i] != video_frame_pixel(sequence, i)) return 0;
    return 1;
}

#endif /* QVSAMPLE_VIDEO_FRAME_H */
