/*
 * A module that takes more memory than the core allows and gives it back
 * when the core asks it to throttle.
 *
 * Config: hog=N  bytes to allocate in Open (default 0: none), in pieces of
 *                 64 MiB: a 32-bit process has the address space for a hold
 *                 above its ceiling, but seldom in one piece.
 * It subscribes to the core's texts (mask 6) and memory documents (mask 2),
 * gets the settings and status documents as broadcasts, and journals:
 *   hk_hog holding N | hk_hog hold failed
 *   hk_hog write <payload>            every Write
 *   hk_hog ioctl <payload>            every broadcast
 *   hk_hog posted announce=A counted=C  after each core text, the verdicts of
 *                                       an announcement and a counted event
 *   hk_hog freed                      on the first memory document with
 *                                       Throttling="1"
 */
#include <stdlib.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define HOG_ID 0x486F67u /* "Hog" */
#define COUNTED_TYPE 0x01000005u

#define HOG_PIECE (64u << 20)
#define HOG_PIECES_MAX 256 /* 16 GiB */

static HostCallback host;
static void *hog[HOG_PIECES_MAX]; /* the pieces held, NULL-terminated */

static void free_hog(void) {
    size_t i;
    for (i = 0; i < HOG_PIECES_MAX && hog[i] != NULL; ++i) {
        free(hog[i]);
        hog[i] = NULL;
    }
}

int32_t Load(void *request, void *reply);

/* Payloads carry no terminating zero. */
static int contains(const void *data, uint32_t length, const char *needle) {
    size_t n = strlen(needle);
    uint32_t i;
    if (data == NULL) return 0;
    for (i = 0; i + n <= length; ++i)
        if (memcmp((const char *)data + i, needle, n) == 0) return 1;
    return 0;
}

static int32_t post(int announce) {
    EventRecord ev = qvt_record(HOG_ID, EVENT_SELECT_0, COUNTED_TYPE, 0, NULL, 0);
    ev.details[EVENT_ANNOUNCE_INDEX] = (uint8_t)announce;
    return qvt_post_record(host, &ev);
}

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    host = ((LoadParams *)request)->hostCallback;
    info->id = HOG_ID;
    info->masks[2] = 0xFFFFFFFFu;
    info->masks[6] = 0xFFFFFFFFu;
    info->acceptWrite = 1;
    return 0;
}

int32_t Open(void *request, void *reply) {
    long long size = probe_config_int((const void *)&Load, "hog", 0);
    long long left = size;
    size_t n = 0;
    (void)request;
    (void)reply;
    if (size <= 0) return 0;
    for (; left > 0; ++n) {
        size_t piece = left < HOG_PIECE ? (size_t)left : HOG_PIECE;
        if (n == HOG_PIECES_MAX - 1 || (hog[n] = malloc(piece)) == NULL) {
            free_hog();
            probe_log("hk_hog hold failed");
            return 0;
        }
        memset(hog[n], 1, 4096);
        left -= (long long)piece;
    }
    probe_log("hk_hog holding %lld", size);
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    free_hog();
    return 0;
}

int32_t Write(void *request, void *reply) {
    const EventBody *ev = &((const WriteRequest *)request)->event;
    (void)reply;
    probe_log("hk_hog write %.*s", (int)ev->length, (const char *)ev->data);
    if (ev->type == TYPE_TEXT_MESSAGE) {
        int32_t announced = post(1);
        int32_t counted = post(0);
        probe_log("hk_hog posted announce=%d counted=%d", announced, counted);
    } else if (hog[0] != NULL && contains(ev->data, ev->length, "Throttling=\"1\"")) {
        free_hog();
        probe_log("hk_hog freed");
    }
    return 0;
}

int32_t IOCTL(void *request, void *reply) {
    const IoctlRequest *req = (const IoctlRequest *)request;
    (void)reply;
    if (req->command == IOCTL_BROADCAST_OTHERS || req->command == IOCTL_BROADCAST_ALL)
        probe_log("hk_hog ioctl %.*s", (int)req->input.length, (const char *)req->input.data);
    return 0;
}
