/*
 * A module that opens read streams while the core is still loading.
 * Configuration (PATH.cfg):
 *   id
 *   opener=1     asks for IOCTL command 1 and, on that call thread, posts
 *                stream openings (flags EVENT_SELECT_0, type 0x10, keys 1..8)
 *                in a loop until Close arrives or `openings` (default 2000)
 *                have been posted
 *   use_read=1   takes Read calls for such streams (mask 0 matches all);
 *                each Read returns at once
 * The test reads rel_opener_openings() for the number posted.
 */
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static HostCallback host;
static atomic_int closed;
static atomic_long openings;

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

long rel_opener_openings(void) { return atomic_load(&openings); }

int32_t Load(void *request, void *reply) {
  ModuleInfo *info = reply;
  host = ((LoadParams *)request)->hostCallback;
  info->id = (uint32_t)CFG("id", 0x4000);
  info->masks[0] = 0xFFFFFFFFu;
  info->startIoctlThread = (uint8_t)CFG("opener", 0);
  info->useReadThreads = (uint8_t)CFG("use_read", 0);
  atomic_store(&closed, 0);
  atomic_store(&openings, 0);
  return 0;
}

int32_t IOCTL(void *request, void *reply) {
  (void)reply;
  if (((IoctlRequest *)request)->command != IOCTL_START) return 0;
  const long limit = (long)CFG("openings", 2000);
  for (long i = 0; i < limit && !atomic_load(&closed); ++i) {
    EventRecord ev;
    EventReply rep;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&rep, EventReply, 1);
    ev.flags = EVENT_SELECT_0;
    ev.type = 0x10;
    ev.streamKey = 1 + (uint32_t)(i % 8);
    host(&ev, &rep);
    atomic_fetch_add(&openings, 1);
    sched_yield();
  }
  return 0;
}

int32_t Read(void *request, void *reply) {
  (void)request;
  (void)reply;
  return 0;
}

int32_t Close(void *request, void *reply) {
  (void)request;
  (void)reply;
  atomic_store(&closed, 1);
  return 0;
}
