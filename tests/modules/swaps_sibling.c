/*
 * A module whose Load changes another file of its plugins directory, as a
 * deploy step racing the core's start would: the listing took that file for
 * a library, and by the time the core opens it, it is something else.
 * Configuration: id; sibling (the file name beside this module); into, what
 * the sibling becomes: "fifo" (default), "directory", "world-writable" or
 * "gone".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static void change_sibling(void) {
  Dl_info self;
  char name[256], into[64], path[4096];
  if (!dladdr((const void *)&change_sibling, &self) || self.dli_fname == NULL) return;
  probe_config_str((const void *)&change_sibling, "sibling", "", name, sizeof name);
  probe_config_str((const void *)&change_sibling, "into", "fifo", into, sizeof into);
  const char *slash = strrchr(self.dli_fname, '/');
  if (name[0] == '\0' || slash == NULL) return;
  snprintf(path, sizeof path, "%.*s/%s", (int)(slash - self.dli_fname), self.dli_fname, name);
  if (strcmp(into, "world-writable") == 0) {
    chmod(path, 0666);
  } else if (unlink(path) == 0) {
    if (strcmp(into, "fifo") == 0) mkfifo(path, 0644);
    if (strcmp(into, "directory") == 0) mkdir(path, 0755);
  }
  probe_log("swapped %s into %s", name, into);
}

int32_t Load(void *request, void *reply) {
  (void)request;
  change_sibling();
  ((ModuleInfo *)reply)->id = (uint32_t)probe_config_int((const void *)&Load, "id", 0x00535753);
  return 0;
}
