/*
 * A module that keeps its IOCTL command 1 call running. Configuration:
 *   id
 *   hold=close    the call returns when Close arrives, linger_ms later
 *                 (default 300), so that a core that unmaps at once would
 *                 pull the code from under it;
 *   hold=release  the call returns only when the test calls
 *                 held_call_release() in the still-mapped library.
 * Journal: "ioctl enter NAME", "ioctl leave NAME", "close NAME", "unload NAME".
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int closed;   /* guarded by lock */
static int released; /* guarded by lock */
static char self[256];

void held_call_release(void) {
  pthread_mutex_lock(&lock);
  released = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
}

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  probe_module_name((const void *)&Load, self, sizeof self);
  info->id = (uint32_t)probe_config_int((const void *)&Load, "id", 3);
  info->startIoctlThread = 1;
  return 0;
}

int32_t IOCTL(void *request, void *reply) {
  (void)reply;
  /* Broadcasts (commands 2 and 3) come from the dispatcher: answer at once. */
  if (((IoctlRequest *)request)->command != IOCTL_START) return 0;
  char hold[32];
  probe_config_str((const void *)&Load, "hold", "close", hold, sizeof hold);
  const int until_close = strcmp(hold, "close") == 0;
  long long linger = probe_config_int((const void *)&Load, "linger_ms", 300);

  probe_log("ioctl enter %s", self);
  pthread_mutex_lock(&lock);
  while (until_close ? !closed : !released) pthread_cond_wait(&wake, &lock);
  pthread_mutex_unlock(&lock);
  if (until_close) {
    struct timespec ts = {linger / 1000, (linger % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  probe_log("ioctl leave %s", self);
  return 0;
}

int32_t Close(void *request, void *reply) {
  (void)request;
  (void)reply;
  probe_log("close %s", self);
  pthread_mutex_lock(&lock);
  closed = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  return 0;
}

int32_t Unload(void *request, void *reply) {
  (void)request;
  (void)reply;
  probe_log("unload %s", self);
  return 0;
}
