/*
 * A bus participant for the admission fuzz target, built three times with a
 * different FUZZ_ROLE:
 *   1 sink      accepts Write for everything, retains payloads whose first
 *               byte is odd, and tells the harness when the fence arrives;
 *   2 releaser  accepts Write for everything, releases some payloads from
 *               inside Write, retains what IOCTL broadcasts carry;
 *   3 reader    use Read threads; a Read with a stream key posts a few paced
 *               events with the key until the stream is refused.
 * The harness drives retained payloads through fuzz_release_all() and waits
 * for Read calls through fuzz_reads_running(), both found with dlsym.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"

#define FENCE_SENDER 0x7F000001u
#define MAX_HELD 4096

static HostCallback host;
static uint32_t self_id;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void *held[MAX_HELD]; /* guarded by lock */
static int held_count;       /* guarded by lock */
static uint64_t fence_seen;  /* guarded by lock */
static int reads_running;    /* guarded by lock */

static int32_t post(uint32_t flags, uint32_t type, uint32_t key, void *data, uint32_t length) {
  return qvt_post(host, self_id, flags, type, key, data, length);
}

static void release(void *data) { qvt_release(host, self_id, data); }

/* Keeps data for a later release; 0 when the list is full (no hold kept). */
static int keep(void *data) {
  int kept = 0;
  pthread_mutex_lock(&lock);
  if (held_count < MAX_HELD) {
    held[held_count++] = data;
    kept = 1;
  }
  pthread_mutex_unlock(&lock);
  return kept;
}

/* Releases every retained payload; returns how many. Harness thread. */
int fuzz_release_all(void) {
  void *batch[MAX_HELD];
  int n;
  pthread_mutex_lock(&lock);
  n = held_count;
  memcpy(batch, held, sizeof(void *) * (size_t)n);
  held_count = 0;
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < n; ++i) release(batch[i]);
  return n;
}

/* The latest fence number seen in Write. */
uint64_t fuzz_fence_seen(void) {
  pthread_mutex_lock(&lock);
  uint64_t seen = fence_seen;
  pthread_mutex_unlock(&lock);
  return seen;
}

int fuzz_reads_running(void) {
  pthread_mutex_lock(&lock);
  int n = reads_running;
  pthread_mutex_unlock(&lock);
  return n;
}

int32_t Load(void *request, void *reply) {
  LoadParams *params = request;
  ModuleInfo *info = reply;
  host = params->hostCallback;
  self_id = 0x100u + FUZZ_ROLE;
  info->id = self_id;
  for (int i = 0; i < 9; ++i) info->masks[i] = 0xFFFFFFFFu;
  info->acceptWrite = FUZZ_ROLE != 3;
  info->useReadThreads = FUZZ_ROLE == 3;
  return 0;
}

int32_t Write(void *request, void *reply) {
  const EventBody *ev = &((WriteRequest *)request)->event;
  WriteReply *rep = reply;
  if (ev->sender == FENCE_SENDER && ev->length == sizeof(uint64_t) && ev->data) {
    uint64_t number;
    memcpy(&number, ev->data, sizeof number);
    pthread_mutex_lock(&lock);
    fence_seen = number;
    pthread_mutex_unlock(&lock);
    return 0;
  }
  if (!ev->data || ev->length == 0) return 0;
  const unsigned char first = ((const unsigned char *)ev->data)[0];
  if (FUZZ_ROLE == 1 && (first & 1)) rep->retain = (uint32_t)keep(ev->data);
  if (FUZZ_ROLE == 2 && (first & 2)) {
    /* A release from inside the delivering call, then retain 0: harmless. */
    release(ev->data);
  } else if (FUZZ_ROLE == 2 && (first & 4)) {
    rep->retain = (uint32_t)keep(ev->data);
  }
  return 0;
}

int32_t IOCTL(void *request, void *reply) {
  IoctlRequest *req = request;
  IoctlReply *rep = reply;
  if (FUZZ_ROLE == 2 && req->command != IOCTL_START && req->input.data && req->input.length)
    rep->retain = (uint32_t)keep(req->input.data);
  return 0;
}

int32_t Read(void *request, void *reply) {
  ReadRequest *req = request;
  (void)reply;
  if (req->streamKey == 0) return 0;
  pthread_mutex_lock(&lock);
  ++reads_running;
  pthread_mutex_unlock(&lock);
  /* Posts payloads of the request's own bytes, so sizes follow the input. */
  unsigned posts = req->length ? ((const unsigned char *)req->data)[0] % 4u : 1u;
  unsigned char frame[64] = {0};
  for (unsigned i = 0; i < posts; ++i) {
    frame[0] = (unsigned char)(i * 2); /* even: sinks do not keep these */
    if (post(EVENT_SELECT_1, 0x20 + i, req->streamKey, frame, 1 + i * 16) != POST_ACCEPTED) break;
  }
  pthread_mutex_lock(&lock);
  --reads_running;
  pthread_mutex_unlock(&lock);
  return 0;
}
