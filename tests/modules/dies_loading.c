/*
 * A module that ends the process while it is being loaded, as chosen by
 * QV_DIES_LOADING: "abort" or "exit" in its constructor (before the core
 * can call anything), "crash" in Load.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/qvplugin.h"

static int dies(const char *how) {
  const char *chosen = getenv("QV_DIES_LOADING");
  return chosen != NULL && strcmp(chosen, how) == 0;
}

__attribute__((constructor)) static void on_load(void) {
  if (dies("abort")) abort();
  if (dies("exit")) exit(3);
}

int32_t Load(void *request, void *reply) {
  (void)request;
  if (dies("crash")) raise(SIGSEGV);
  ((ModuleInfo *)reply)->id = 0x00720000;
  return 0;
}
