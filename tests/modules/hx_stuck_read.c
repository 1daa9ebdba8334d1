/*
 * A module whose Read ignores Close: a stream opening of type 0x00000401
 * (EVENT_SELECT_1) starts a Read that returns only when the test calls
 * hx_stuck_let_go() in the still-mapped library.
 */
#include <pthread.h>

#include "plugin/qvplugin.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int letGo; /* guarded by lock */

void hx_stuck_let_go(void) {
  pthread_mutex_lock(&lock);
  letGo = 1;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
}

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  info->id = 0x00535455u;
  info->masks[1] = 0x00000401u;
  info->useReadThreads = 1;
  return 0;
}

int32_t Read(void *request, void *reply) {
  (void)reply;
  if (((const ReadRequest *)request)->streamKey == 0) return 0;
  pthread_mutex_lock(&lock);
  while (!letGo) pthread_cond_wait(&wake, &lock);
  pthread_mutex_unlock(&lock);
  return 0;
}
