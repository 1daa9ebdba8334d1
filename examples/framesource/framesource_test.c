/*
 * framesource_test.c - the framesource sample under the test harness.
 *
 * A probe stands in for the recorder: it receives the frames and holds each
 * one until the test gives it back. While a frame is held the core keeps the
 * source from posting the next one (pacing), so every frame arrives in order,
 * whole, one at a time. At the end the stream is cancelled and the core
 * stopped: framesource must have kept no frame and left no call running.
 *
 *   framesource_test PATH/framesource.so
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qvserver/qvharness.h>
#include <qvsample/video_frame.h>

#define FRAMESOURCE_ID 0x00465352u /* as framesource.c says */
#define PROBE_ID 0x00505242u
#define STREAM_KEY 0x7e57u
#define FRAMES 25
#define WAIT_MS 20000 /* generous: only keeps a broken module from hanging the test */

static int failures;
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

/* Frame `sequence` of our stream, as the probe received it. */
static void check_frame(const qvh_received *r, uint32_t sequence) {
    VideoFrameHeader header;
    CHECK(r->via == QVH_VIA_WRITE);
    CHECK(r->sender == FRAMESOURCE_ID);
    CHECK(r->type == VIDEO_FRAME_TYPE);
    CHECK(r->flags == EVENT_SELECT_1);
    CHECK(r->stream_key == STREAM_KEY);
    CHECK(r->length == VIDEO_FRAME_SIZE);
    if (r->length != VIDEO_FRAME_SIZE) return;
    memcpy(&header, r->data, sizeof header);
    CHECK(header.magic == VIDEO_FRAME_MAGIC);
    CHECK(header.streamKey == STREAM_KEY);
    CHECK(header.sequence == sequence);
    CHECK(video_frame_pixels_intact(r->data, sequence));
}

int main(int argc, char **argv) {
    qvh_harness *h;
    qvh_probe_config config;
    const qvh_report *report;
    int probe;
    uint32_t i;
    size_t k;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH/framesource.so\n", argv[0]);
        return 2;
    }
    setenv("QV_FRAMESOURCE_FPS", "200", 1); /* read by framesource's Load */

    h = qvh_create();
    if (h == NULL || qvh_add_module(h, argv[1]) != 0) {
        perror("harness");
        return 2;
    }
    memset(&config, 0, sizeof config);
    config.id = PROBE_ID;
    config.masks[1] = VIDEO_FRAME_DISPATCH_KEY; /* the frames */
    config.masks[5] = 1;                        /* closed before framesource */
    config.accept_write = 1;
    config.retain = 1;
    probe = qvh_add_probe(h, &config);
    if (probe < 0 || qvh_start(h) != 0) {
        perror("harness");
        qvh_destroy(h);
        return 2;
    }

    CHECK(qvh_open_stream(h, EVENT_SELECT_1, VIDEO_FRAME_TYPE, STREAM_KEY, NULL, 0) ==
          POST_ACCEPTED);
    for (i = 0; i < FRAMES && failures == 0; ++i) {
        qvh_received frame;
        if (!qvh_wait_received(h, probe, i + 1, WAIT_MS)) {
            fprintf(stderr, "frame %u did not arrive\n", (unsigned)i);
            ++failures;
            break;
        }
        /* Paced: frame i is held, so frame i + 1 cannot have been posted. */
        CHECK(qvh_received_count(h, probe) == i + 1);
        CHECK(qvh_received_at(h, probe, i, &frame) && frame.held);
        check_frame(&frame, i);
        CHECK(qvh_probe_release(h, probe, i) == POST_ACCEPTED);
    }

    CHECK(qvh_cancel_stream(h, STREAM_KEY) == POST_ACCEPTED);
    report = qvh_stop(h);
    CHECK(report != NULL);
    if (report != NULL) {
        for (k = 0; k < report->module_count; ++k)
            fprintf(stderr, "%s: %zu payloads never released%s\n", report->modules[k].file_name,
                    report->modules[k].retained_payloads,
                    report->modules[k].call_running_at_unload ? ", a call still running" : "");
        CHECK(report->module_count == 0);
        /* The only refusal: a frame posted after the cancellation ends the Read. */
        for (k = 0; k < report->refused_count; ++k) {
            CHECK(report->refused[k].sender == FRAMESOURCE_ID);
            CHECK(report->refused[k].result == POST_STREAM_REFUSED);
        }
        CHECK(report->refused_count <= 1);
    }
    qvh_destroy(h);
    if (failures == 0) printf("framesource: %d frames in order, paced, nothing kept\n", FRAMES);
    return failures == 0 ? 0 : 1;
}
