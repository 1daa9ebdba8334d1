/*
 * monitor: a sample module that subscribes to every event and prints one line
 * for each delivery it receives, with the text of the core's own texts and
 * XML documents. Built against the plug-in header only.
 *
 * Output (standard output, one line per delivery):
 *   monitor: write sender 0x80000000 type 0x01000002 flags 0x040 length 26: <text>
 *   monitor: ioctl 2 length 312: <text>
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "plugin/qvplugin.h"

#define MONITOR_ID 0x004D4F4Eu /* "MON" */

#define EXPORT __attribute__((visibility("default")))

/* Payloads that are text are printed; others only by length. */
static int looks_like_text(const unsigned char *data, uint32_t length) {
    uint32_t i;
    if (data == NULL || length == 0) return 0;
    for (i = 0; i < length; ++i)
        if (!isprint(data[i]) && data[i] != '\t') return 0;
    return 1;
}

static void print_payload(const void *data, uint32_t length) {
    if (looks_like_text((const unsigned char *)data, length))
        printf(": %.*s", (int)length, (const char *)data);
    printf("\n");
    fflush(stdout);
}

EXPORT int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    int i;
    (void)request;
    info->id = MONITOR_ID;
    for (i = 0; i < 9; ++i) info->masks[i] = 0xFFFFFFFFu; /* every type, every mask */
    info->acceptWrite = 1;
    return 0;
}

EXPORT int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    const EventBody *ev = &req->event;
    (void)reply;
    printf("monitor: write sender 0x%08x type 0x%08x flags 0x%03x length %u", ev->sender, ev->type,
           ev->flags, ev->length);
    print_payload(ev->data, ev->length);
    return 0;
}

EXPORT int32_t IOCTL(void *request, void *reply) {
    const IoctlRequest *req = (const IoctlRequest *)request;
    (void)reply;
    if (req->command != IOCTL_BROADCAST_OTHERS && req->command != IOCTL_BROADCAST_ALL) return 0;
    printf("monitor: ioctl %u length %u", req->command, req->input.length);
    print_payload(req->input.data, req->input.length);
    return 0;
}
