/*
 * A receiver for the stress test. Configuration (PATH.cfg):
 *   id, mask0..mask2, use_read     ModuleInfo fields
 *   retain_every=N   keep every N-th payload (0: none); a thread of the
 *                    module's own releases them later
 *   read_posts=N     a Read with a stream key posts up to N paced events
 *                    (flags EVENT_SELECT_2) until the stream is refused
 * Payloads of stressed senders begin with two words, the sender's index and
 * its sequence number, followed by bytes (index + seq + i) & 0xFF. Write
 * checks that each sender's numbers only grow and that the bytes are intact.
 * The test reads the counts through the rel_stress_* functions.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/module_posting.h"
#include "tests/support/probe.h"

#define SENDERS 64
#define STRESS_SENDER_BASE 0x2000u
#define HELD_MAX 65536

static HostCallback host;
static uint32_t self_id;
static long long retain_every;
static long long read_posts;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static uint64_t delivered[SENDERS]; /* guarded by lock */
static int64_t last_seq[SENDERS];   /* guarded by lock */
static uint64_t errors;             /* guarded by lock */
static uint64_t others;             /* guarded by lock: deliveries from other senders */
static uint64_t seen;               /* guarded by lock: every delivery, for retain_every */
static void *held[HELD_MAX];        /* guarded by lock */
static size_t held_count;           /* guarded by lock */
static int stopping;                /* guarded by lock */
static int reads_running;           /* guarded by lock */
static uint64_t read_accepted;      /* guarded by lock */
static uint64_t reads_done;         /* guarded by lock: Read calls with a key that ended */
static pthread_t releaser;

#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)
int32_t Load(void *request, void *reply);

uint64_t rel_stress_delivered(int sender) {
  pthread_mutex_lock(&lock);
  uint64_t n = delivered[sender];
  pthread_mutex_unlock(&lock);
  return n;
}
uint64_t rel_stress_errors(void) {
  pthread_mutex_lock(&lock);
  uint64_t n = errors;
  pthread_mutex_unlock(&lock);
  return n;
}
uint64_t rel_stress_others(void) {
  pthread_mutex_lock(&lock);
  uint64_t n = others;
  pthread_mutex_unlock(&lock);
  return n;
}
int rel_stress_reads_running(void) {
  pthread_mutex_lock(&lock);
  int n = reads_running;
  pthread_mutex_unlock(&lock);
  return n;
}
uint64_t rel_stress_reads_done(void) {
  pthread_mutex_lock(&lock);
  uint64_t n = reads_done;
  pthread_mutex_unlock(&lock);
  return n;
}
uint64_t rel_stress_read_accepted(void) {
  pthread_mutex_lock(&lock);
  uint64_t n = read_accepted;
  pthread_mutex_unlock(&lock);
  return n;
}

static void release(void *data) { qvt_release(host, self_id, data); }

/* Releases what Write kept, in batches, from the module's own thread. */
static void *release_loop(void *unused) {
  static void *batch[HELD_MAX];
  (void)unused;
  pthread_mutex_lock(&lock);
  for (;;) {
    while (held_count == 0 && !stopping) pthread_cond_wait(&wake, &lock);
    size_t n = held_count;
    memcpy(batch, held, n * sizeof(void *));
    held_count = 0;
    int done = stopping;
    pthread_mutex_unlock(&lock);
    for (size_t i = 0; i < n; ++i) release(batch[i]);
    pthread_mutex_lock(&lock);
    if (done && held_count == 0) break;
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

int32_t Load(void *request, void *reply) {
  LoadParams *params = request;
  ModuleInfo *info = reply;
  host = params->hostCallback;
  self_id = (uint32_t)CFG("id", 0x3000);
  info->id = self_id;
  info->masks[0] = (uint32_t)CFG("mask0", 0);
  info->masks[1] = (uint32_t)CFG("mask1", 0);
  info->masks[2] = (uint32_t)CFG("mask2", 0);
  info->acceptWrite = 1;
  info->useReadThreads = (uint8_t)CFG("use_read", 0);
  retain_every = CFG("retain_every", 0);
  read_posts = CFG("read_posts", 0);
  for (int i = 0; i < SENDERS; ++i) last_seq[i] = -1;
  return 0;
}

int32_t Open(void *request, void *reply) {
  (void)request;
  (void)reply;
  pthread_create(&releaser, NULL, release_loop, NULL);
  return 0;
}

int32_t Close(void *request, void *reply) {
  (void)request;
  (void)reply;
  pthread_mutex_lock(&lock);
  stopping = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  pthread_join(releaser, NULL);
  return 0;
}

int32_t Write(void *request, void *reply) {
  const EventBody *ev = &((WriteRequest *)request)->event;
  WriteReply *rep = reply;
  const unsigned char *bytes = ev->data;
  uint32_t index = 0, seq = 0;
  int ok = 1,
      stressed = ev->sender >= STRESS_SENDER_BASE && ev->sender < STRESS_SENDER_BASE + SENDERS;
  if (stressed) {
    if (!bytes || ev->length < 8) {
      ok = 0;
    } else {
      memcpy(&index, bytes, 4);
      memcpy(&seq, bytes + 4, 4);
      ok = index == ev->sender - STRESS_SENDER_BASE;
      for (uint32_t i = 8; ok && i < ev->length; ++i)
        ok = bytes[i] == (unsigned char)(index + seq + i);
    }
  }
  pthread_mutex_lock(&lock);
  if (!stressed) {
    ++others;
  } else if (!ok || (int64_t)seq <= last_seq[index]) {
    ++errors;
  } else {
    last_seq[index] = seq;
    ++delivered[index];
  }
  ++seen;
  if (retain_every > 0 && bytes && seen % (uint64_t)retain_every == 0 && held_count < HELD_MAX) {
    held[held_count++] = ev->data;
    rep->retain = 1;
    pthread_cond_signal(&wake);
  }
  pthread_mutex_unlock(&lock);
  return 0;
}

int32_t Read(void *request, void *reply) {
  ReadRequest *req = request;
  unsigned char frame[3000];
  (void)reply;
  if (req->streamKey == 0) return 0;
  pthread_mutex_lock(&lock);
  ++reads_running;
  pthread_mutex_unlock(&lock);
  for (long long i = 0; i < read_posts; ++i) {
    EventRecord ev;
    EventReply rep;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&rep, EventReply, 1);
    ev.sender = self_id;
    ev.flags = EVENT_SELECT_2;
    ev.type = 0x30;
    ev.streamKey = req->streamKey;
    ev.length = (uint32_t)(1 + (i * 997) % sizeof frame);
    memset(frame, (int)i, ev.length);
    ev.data = frame;
    host(&ev, &rep);
    if (rep.result != POST_ACCEPTED) break;
    pthread_mutex_lock(&lock);
    ++read_accepted;
    pthread_mutex_unlock(&lock);
  }
  pthread_mutex_lock(&lock);
  --reads_running;
  ++reads_done;
  pthread_mutex_unlock(&lock);
  return 0;
}
