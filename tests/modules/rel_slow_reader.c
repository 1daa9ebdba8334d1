/*
 * A module whose Read call (the one the scheduler starts) outlives Close.
 * Configuration (PATH.cfg):
 *   linger_ms=N   Read returns N ms (default 300) after Close arrives,
 *                 reading the module's own data on the way out
 *   forever=1     Read returns only when the test calls rel_slow_release()
 * rel_slow_in_read() tells whether Read has been entered and not left.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int closed;   /* guarded by lock */
static int released; /* guarded by lock */
static int in_read;  /* guarded by lock */
static volatile unsigned char scratch[4096];

int32_t Load(void *request, void *reply);
#define CFG(key, fallback) probe_config_int((const void *)&Load, key, fallback)

int rel_slow_in_read(void) {
  pthread_mutex_lock(&lock);
  int n = in_read;
  pthread_mutex_unlock(&lock);
  return n;
}

void rel_slow_release(void) {
  pthread_mutex_lock(&lock);
  released = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
}

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  info->id = (uint32_t)CFG("id", 0x5000);
  info->useReadThreads = 1;
  pthread_mutex_lock(&lock);
  closed = released = in_read = 0;
  pthread_mutex_unlock(&lock);
  return 0;
}

int32_t Read(void *request, void *reply) {
  (void)request;
  (void)reply;
  const int forever = (int)CFG("forever", 0);
  const long long linger = CFG("linger_ms", 300);
  pthread_mutex_lock(&lock);
  ++in_read;
  while (forever ? !released : !closed) pthread_cond_wait(&wake, &lock);
  pthread_mutex_unlock(&lock);
  if (!forever) {
    struct timespec ts = {linger / 1000, (linger % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = (unsigned char)(scratch[i] + 1);
  pthread_mutex_lock(&lock);
  --in_read;
  pthread_mutex_unlock(&lock);
  return 0;
}

int32_t Close(void *request, void *reply) {
  (void)request;
  (void)reply;
  pthread_mutex_lock(&lock);
  closed = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  return 0;
}
