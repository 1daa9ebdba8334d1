/*
 * A module that uses the host services the way the guide shows: it looks
 * them up weakly (so it loads where there are none), logs from Load, from
 * Open at every level and from a thread of its own, floods the log when
 * asked, and reads the statistics.
 *
 * Configuration (PATH.cfg):
 *   id=N         module id (default 0x7500)
 *   flood=N      Open logs N more lines as fast as it can (default 0)
 *   post=N       Open posts N events to nobody first (default 0)
 *   reads=N      its thread reads the statistics N times first (default 0),
 *                while the core goes on starting
 * Journal lines: "services none" when the core offers none; at Open
 * "services stats result=N modules=N mine_posted=N queued=N";
 * "services thread logged" once its thread has logged.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

static HostCallback post;
static uint32_t myId;
static const QvHostServices *host;
static pthread_t logger;
static int loggerStarted;

static void *log_from_thread(void *arg) {
    (void)arg;
    long reads = (long)CFG("reads", 0);
    for (long i = 0; i < reads; ++i) {
        QvModuleStatistics modules[4];
        host->readStatistics(NULL, modules, 4);
    }
    host->log(myId, QV_LOG_WARNING, "from a thread of its own");
    probe_log("services thread logged");
    return NULL;
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = request;
    ModuleInfo *info = reply;
    post = params->hostCallback;
    myId = (uint32_t)CFG("id", 0x7500);
    info->id = myId;
    host = QvGetHostServices ? QvGetHostServices() : NULL;
    if (host == NULL) {
        probe_log("services none");
        return 0;
    }
    host->log(myId, QV_LOG_INFO, "loading, table of %u bytes", (unsigned)host->header.size);
    return 0;
}

int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (host == NULL) return 0;
    long events = (long)CFG("post", 0);
    for (long i = 0; i < events; ++i) qvt_post(post, myId, EVENT_SELECT_7, 0x00000777u, 0, &i, sizeof i);
    host->log(myId, QV_LOG_ERROR, "an error %d", 1);
    host->log(myId, QV_LOG_WARNING, "a warning %s", "here");
    host->log(myId, QV_LOG_INFO, "a message");
    host->log(myId, QV_LOG_DEBUG, "a debug line");
    host->log(myId, QV_LOG_INFO, "two\nlines and a \x1b[2J bell\a");
    long flood = (long)CFG("flood", 0);
    for (long i = 0; i < flood; ++i) host->log(myId, QV_LOG_INFO, "flood %ld", i);

    QvBusStatistics bus;
    QvModuleStatistics modules[4];
    int32_t result = host->readStatistics(&bus, modules, 4);
    uint64_t minePosted = 0;
    for (int32_t i = 0; i < result && i < 4; ++i)
        if (modules[i].id == myId) minePosted = modules[i].postedEvents;
    probe_log("services stats result=%d modules=%u mine_posted=%llu size=%u/%u", (int)result,
              (unsigned)bus.moduleCount, (unsigned long long)minePosted,
              (unsigned)modules[0].header.size, (unsigned)bus.header.size);
    loggerStarted = pthread_create(&logger, NULL, log_from_thread, NULL) == 0;
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (loggerStarted) pthread_join(logger, NULL);
    loggerStarted = 0;
    return 0;
}
