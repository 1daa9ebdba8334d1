/*
 * recorder_test.c - the recorder sample under the test harness, fed by the
 * framesource sample.
 *
 * recorder opens the frame stream from its Open; framesource serves it. A
 * probe receives the same frames. After the stop the recording must hold
 * exactly the frames the probe saw, in order, and recorder must have given
 * back every frame it retained (one release per frame, nothing left at stop).
 *
 *   recorder_test PATH/recorder.so PATH/framesource.so
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qvserver/qvharness.h>
#include <qvsample/video_frame.h>

#define RECORDER_ID 0x00434552u /* as recorder.c says */
#define PROBE_ID 0x00505242u
#define FRAMES 20 /* QV_RECORDER_FRAMES: recorder cancels the stream after these */
#define WAIT_MS 20000

static int failures;
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

/* The whole file in a malloc'ed buffer; *size its length. */
static unsigned char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *bytes = NULL;
    long n;
    *size = 0;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        bytes = malloc(n > 0 ? (size_t)n : 1);
        if (bytes != NULL) *size = fread(bytes, 1, (size_t)n, f);
    }
    fclose(f);
    return bytes;
}

int main(int argc, char **argv) {
    qvh_harness *h;
    qvh_probe_config config;
    const qvh_report *report;
    char recording[4096];
    unsigned char *bytes;
    size_t size, frames, releases = 0, i;
    int probe;

    if (argc != 3) {
        fprintf(stderr, "usage: %s PATH/recorder.so PATH/framesource.so\n", argv[0]);
        return 2;
    }
    h = qvh_create();
    if (h == NULL || qvh_add_module(h, argv[1]) != 0 || qvh_add_module(h, argv[2]) != 0) {
        perror("harness");
        return 2;
    }
    /* Both samples read their switches at Load. */
    snprintf(recording, sizeof recording, "%s/frames.qvf", qvh_directory(h));
    setenv("QV_RECORDER_FILE", recording, 1);
    setenv("QV_RECORDER_FRAMES", "20", 1);
    setenv("QV_FRAMESOURCE_FPS", "200", 1);

    memset(&config, 0, sizeof config);
    config.id = PROBE_ID;
    config.masks[1] = VIDEO_FRAME_DISPATCH_KEY; /* the same frames recorder gets */
    config.accept_write = 1;
    probe = qvh_add_probe(h, &config);
    if (probe < 0 || qvh_start(h) != 0) {
        perror("harness");
        qvh_destroy(h);
        return 2;
    }
    CHECK(qvh_wait_received(h, probe, FRAMES, WAIT_MS));
    report = qvh_stop(h); /* recorder's Close writes and releases what it still holds */
    CHECK(report != NULL && report->module_count == 0);

    /* The recording is every frame delivered, byte for byte, in order. */
    frames = qvh_received_count(h, probe);
    CHECK(frames >= FRAMES && frames <= FRAMES + 1); /* one may be on its way at the cancel */
    bytes = read_file(recording, &size);
    CHECK(bytes != NULL && size == frames * VIDEO_FRAME_SIZE);
    for (i = 0; bytes != NULL && i < frames && i * VIDEO_FRAME_SIZE < size; ++i) {
        qvh_received frame;
        VideoFrameHeader header;
        CHECK(qvh_received_at(h, probe, i, &frame) && frame.length == VIDEO_FRAME_SIZE);
        if (frame.length != VIDEO_FRAME_SIZE) break;
        CHECK(memcmp(bytes + i * VIDEO_FRAME_SIZE, frame.data, VIDEO_FRAME_SIZE) == 0);
        memcpy(&header, frame.data, sizeof header);
        CHECK(header.sequence == i);
    }
    free(bytes);

    /* One release per frame, each accepted. */
    for (i = 0; i < qvh_post_count(h); ++i) {
        qvh_post_record post;
        if (qvh_post_at(h, i, &post) && post.sender == RECORDER_ID && post.flags == EVENT_RELEASE) {
            CHECK(post.result == POST_ACCEPTED);
            ++releases;
        }
    }
    CHECK(releases == frames);
    qvh_destroy(h);
    if (failures == 0) printf("recorder: %zu frames recorded and released\n", frames);
    return failures == 0 ? 0 : 1;
}
