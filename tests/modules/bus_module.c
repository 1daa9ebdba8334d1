/*
 * A configurable bus participant. It records every call it receives in the
 * probe journal, prefixed with its file name, and does what its PATH.cfg
 * asks:
 *   id, mask0..mask8, accept_write, use_read, start_ioctl   ModuleInfo fields
 *   open_result=N       the result of Open
 *   retain=1            answer retain to Write (retain_ioctl=1: to IOCTL 2/3)
 *   release_in_write=1  post a release for the payload inside Write
 *   load_post=1         post an event from Load (type load_type, flags load_flags)
 *   answer=1            answer every Write from another sender with an event of
 *                       its own (flags answer_flags, type answer_type)
 *   close_post=1        post an event with a payload from Close
 *   read_scribble=1     a Read clears its request's data and length when it has
 *                       logged them, as a module that uses its request as scratch
 *   read_posts=N        a Read with a stream key posts N events with a payload
 *                       of read_size bytes and the key, type read_type and
 *                       flags read_flags, logging each verdict
 * Journal lines (NAME is the file name):
 *   NAME write sender=.. type=.. flags=.. len=.. data=.. threaded=.. byte=..
 *   NAME ioctl cmd=.. len=.. data=.. size=.. byte=..   (or text=... with log_text=1)
 *   NAME read len=.. key=.. threaded=.. data=.. byte=..
 *   NAME posted what result=..
 */
#include <stdio.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

static HostCallback host;
static uint32_t self_id;
static char name[256];

#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

int32_t Load(void *request, void *reply);

static int post(uint32_t flags, uint32_t type, uint32_t key, void *data, uint32_t length) {
    return qvt_post(host, self_id, flags, type, key, data, length);
}

int32_t Load(void *request, void *reply) {
    LoadParams *params = (LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;
    char key[16];
    int i;
    probe_module_name((const void *)&Load, name, sizeof name);
    host = params->hostCallback;
    self_id = (uint32_t)CFG("id", 0x1000);
    info->id = self_id;
    for (i = 0; i < 9; ++i) {
        snprintf(key, sizeof key, "mask%d", i);
        info->masks[i] = (uint32_t)CFG(key, 0);
    }
    info->acceptWrite = (uint8_t)CFG("accept_write", 1);
    info->useReadThreads = (uint8_t)CFG("use_read", 0);
    info->startIoctlThread = (uint8_t)CFG("start_ioctl", 0);
    if (CFG("load_post", 0)) {
        int r = post((uint32_t)CFG("load_flags", EVENT_SELECT_0), (uint32_t)CFG("load_type", 0x42),
                     0, "load", 4);
        probe_log("%s posted load result=%d", name, r);
    }
    return 0;
}

int32_t Unload(void *request, void *reply) {
    (void)request;
    (void)reply;
    probe_log("%s unload", name);
    return 0;
}

int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    probe_log("%s open", name);
    return (int32_t)CFG("open_result", 0);
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    probe_log("%s close", name);
    if (CFG("close_post", 0)) {
        int r = post(EVENT_SELECT_0, 0x42, 0, "close", 5);
        probe_log("%s posted close result=%d", name, r);
    }
    return 0;
}

int32_t Write(void *request, void *reply) {
    WriteRequest *req = (WriteRequest *)request;
    WriteReply *rep = (WriteReply *)reply;
    const EventBody *ev = &req->event;
    probe_log("%s write sender=%u type=0x%08x flags=0x%x len=%u data=%p threaded=%u byte=%d", name,
              ev->sender, ev->type, ev->flags, ev->length, ev->data, req->threaded,
              ev->data && ev->length ? ((const unsigned char *)ev->data)[0] : -1);
    if (CFG("release_in_write", 0) && ev->data) {
        qvt_release(host, self_id, ev->data);
    }
    if (CFG("answer", 0) && ev->sender != self_id) {
        int r = post((uint32_t)CFG("answer_flags", EVENT_SELECT_0),
                     (uint32_t)CFG("answer_type", 0x43), 0, "answer", 6);
        probe_log("%s posted answer result=%d", name, r);
    }
    rep->retain = (uint32_t)CFG("retain", 0);
    return 0;
}

int32_t IOCTL(void *request, void *reply) {
    IoctlRequest *req = (IoctlRequest *)request;
    IoctlReply *rep = (IoctlReply *)reply;
    const unsigned char *bytes = (const unsigned char *)req->input.data;
    if (CFG("log_text", 0) && bytes && req->input.length)
        probe_log("%s ioctl cmd=%u len=%u text=%.*s", name, req->command, req->input.length,
                  (int)req->input.length, (const char *)bytes);
    else
        probe_log("%s ioctl cmd=%u len=%u data=%p size=%u byte=%d", name, req->command,
                  req->input.length, req->input.data, req->header.size,
                  bytes && req->input.length ? bytes[0] : -1);
    if (req->command != IOCTL_START) rep->retain = (uint32_t)CFG("retain_ioctl", 0);
    return 0;
}

int32_t Read(void *request, void *reply) {
    ReadRequest *req = (ReadRequest *)request;
    long long posts = CFG("read_posts", 0);
    long long size = CFG("read_size", 16);
    long long i;
    (void)reply;
    probe_log("%s read len=%u key=%u threaded=%u data=%p byte=%d", name, req->length,
              req->streamKey, req->threaded, req->data,
              req->data && req->length ? ((const unsigned char *)req->data)[0] : -1);
    if (CFG("read_scribble", 0)) {
        req->data = NULL;
        req->length = 0;
    }
    if (req->streamKey == 0) return 0;
    for (i = 0; i < posts; ++i) {
        unsigned char buf[65536];
        uint32_t n = (uint32_t)(size < (long long)sizeof buf ? size : (long long)sizeof buf);
        int r;
        memset(buf, (int)(i & 0xff), n);
        r = post((uint32_t)CFG("read_flags", EVENT_SELECT_0), (uint32_t)CFG("read_type", 0x42),
                 req->streamKey, buf, n);
        probe_log("%s posted read%lld result=%d", name, i, r);
    }
    return 0;
}
