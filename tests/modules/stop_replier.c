/*
 * A module whose work is still queued when the stop comes, and whose every
 * delivery answers with a follow-up: Open queues a batch of requests to
 * itself, each Write takes a while and posts one reply (a request gets a
 * reply, a reply gets nothing more, unless chain=1). Close logs what arrived,
 * so the test sees whether the dispatcher's last pass delivered the queue,
 * the replies and the core's documents before Close.
 *
 * Configuration (PATH.cfg):
 *   id=N         module id (default 0x7400)
 *   requests=N   requests Open queues (default 300)
 *   write_ms=N   each Write takes N ms (default 10)
 *   chain=1      every reply gets a reply too: a module that never stops
 *                answering itself (default 0)
 * At Close it logs "replier close requests=N replies=N refused=N status=N
 * settings=N".
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define REQUEST_TYPE 0x00000401u
#define REPLY_TYPE 0x00000402u

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

static HostCallback post;
static uint32_t myId;
static long writeMs, chain;
/* Dispatch thread only, and Close once dispatch has ended. */
static long requests, replies, refused, statusDocs, settingsDocs;

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&ts, &ts) != 0) {
    }
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = request;
    ModuleInfo *info = reply;
    post = params->hostCallback;
    myId = (uint32_t)CFG("id", 0x7400);
    writeMs = (long)CFG("write_ms", 10);
    chain = (long)CFG("chain", 0);
    info->id = myId;
    info->masks[0] = REQUEST_TYPE | REPLY_TYPE; /* both keys: class 0, codes 0x401 and 0x402 */
    info->acceptWrite = 1;
    return 0;
}

int32_t Open(void *request, void *reply) {
    long n = (long)CFG("requests", 300);
    (void)request;
    (void)reply;
    for (long i = 0; i < n; ++i) qvt_post(post, myId, EVENT_SELECT_0, REQUEST_TYPE, 0, &i, sizeof i);
    probe_log("replier opened");
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *req = request;
    (void)reply;
    sleep_ms(writeMs);
    int isRequest = req->event.type == REQUEST_TYPE;
    if (isRequest)
        ++requests;
    else
        ++replies;
    if (isRequest || chain) {
        int32_t verdict = qvt_post(post, myId, EVENT_SELECT_0, REPLY_TYPE, 0, NULL, 0);
        if (verdict != POST_ACCEPTED) ++refused;
    }
    return 0;
}

int32_t IOCTL(void *request, void *reply) {
    const IoctlRequest *req = request;
    (void)reply;
    if (req->command != IOCTL_BROADCAST_OTHERS || req->input.data == NULL) return 0;
    const char *text = req->input.data;
    size_t length = req->input.length;
    if (memmem(text, length, "<Modules", 8) != NULL) ++statusDocs;
    if (memmem(text, length, "Delta", 5) != NULL && memmem(text, length, "<Memory", 7) != NULL)
        ++settingsDocs;
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    probe_log("replier close requests=%ld replies=%ld refused=%ld status=%ld settings=%ld", requests,
              replies, refused, statusDocs, settingsDocs);
    return 0;
}
