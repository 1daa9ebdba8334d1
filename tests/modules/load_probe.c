/*
 * A module that records every call it receives, with the records' headers
 * and words, and whose Load and Open answers come from its configuration:
 *   id, mask5, load_result, load_error, start_ioctl, open_result,
 *   load_ms / open_ms   time the call takes,
 *   info_size / info_version   values written over the ModuleInfo header,
 *   load_waits_for      a journal line prefix that Load waits for (bounded).
 * Journal lines start with the call's name and the module's file name.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static char self[256];

static long long cfg(const char *key, long long fallback) {
  return probe_config_int((const void *)&self, key, fallback);
}

static void pause_ms(long long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (ms > 0 && nanosleep(&ts, &ts) != 0) {
  }
}

/* Waits up to 10 s for a journal line that starts with prefix. */
static int await_line(const char *prefix) {
  char line[512];
  for (int round = 0; round < 10000; ++round) {
    for (size_t i = 0; probe_line(i, line, sizeof line); ++i)
      if (strncmp(line, prefix, strlen(prefix)) == 0) return 1;
    pause_ms(1);
  }
  return 0;
}

static int all_zero(const void *p, size_t from, size_t to) {
  const unsigned char *b = p;
  for (size_t i = from; i < to; ++i)
    if (b[i]) return 0;
  return 1;
}

int32_t Load(void *request, void *reply) {
  LoadParams *params = request;
  ModuleInfo *info = reply;
  probe_module_name((const void *)&Load, self, sizeof self);

  char wait_for[256];
  probe_config_str((const void *)&Load, "load_waits_for", "", wait_for, sizeof wait_for);
  int waited = wait_for[0] ? await_line(wait_for) : 1;

  probe_log("load %s size=%u version=%u context=%p callback=%p info=%u/%u zero=%d waited=%d", self,
            params->header.size, params->header.version, params->context,
            (void *)params->hostCallback, info->header.size, info->header.version,
            all_zero(info, sizeof(RecordHeader), sizeof *info), waited);
  pause_ms(cfg("load_ms", 0));

  info->id = (uint32_t)cfg("id", 1);
  info->masks[5] = (uint32_t)cfg("mask5", 0);
  info->startIoctlThread = (uint8_t)cfg("start_ioctl", 0);
  info->error = (int32_t)cfg("load_error", 0);
  info->reserved0 = 0xA5A5A5A5u;
  info->header.size = (uint32_t)cfg("info_size", info->header.size);
  info->header.version = (uint32_t)cfg("info_version", info->header.version);
  return (int32_t)cfg("load_result", 0);
}

int32_t Unload(void *request, void *reply) {
  UnloadRequest *rq = request;
  UnloadReply *rp = reply;
  probe_log("unload %s size=%u version=%u reply=%u/%u,%u", self, rq->header.size,
            rq->header.version, rp->header.size, rp->header.version, rp->reserved0);
  return 0;
}

int32_t Open(void *request, void *reply) {
  OpenRequest *rq = request;
  OpenReply *rp = reply;
  probe_log("open %s size=%u version=%u words=%u,%u,%u reply=%u/%u,%u,%u", self, rq->header.size,
            rq->header.version, rq->reserved[0], rq->reserved[1], rq->reserved[2], rp->header.size,
            rp->header.version, rp->reserved[0], rp->reserved[1]);
  pause_ms(cfg("open_ms", 0));
  return (int32_t)cfg("open_result", 0);
}

int32_t Close(void *request, void *reply) {
  CloseRequest *rq = request;
  CloseReply *rp = reply;
  probe_log("close %s size=%u version=%u word=%u reply=%u/%u,%u", self, rq->header.size,
            rq->header.version, rq->reserved0, rp->header.size, rp->header.version, rp->reserved0);
  return 0;
}

int32_t Read(void *request, void *reply) {
  (void)request;
  (void)reply;
  probe_log("read %s", self);
  return 0;
}

int32_t Write(void *request, void *reply) {
  (void)request;
  (void)reply;
  probe_log("write %s", self);
  return 0;
}

int32_t Seek(void *request, void *reply) {
  (void)request;
  (void)reply;
  probe_log("seek %s", self);
  return 0;
}

int32_t IOCTL(void *request, void *reply) {
  IoctlRequest *rq = request;
  IoctlReply *rp = reply;
  probe_log("ioctl %s command=%u size=%u input=%u/%u,%u,%d reply=%u/%u command=%u output=%u/%u",
            self, rq->command, rq->header.size, rq->input.header.size, rq->input.header.version,
            rq->input.length, rq->input.data != NULL, rp->header.size, rp->header.version,
            rp->command, rp->output.size, rp->output.version);
  return 0;
}
