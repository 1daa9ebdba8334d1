/*
 * The id of a benchmark module copy, from the file beside it (PATH.cfg, a
 * line "id=N"); 0 when there is none. Static inline: each module that
 * includes it finds its own file, through an address in its own code.
 */
#ifndef QV_BENCH_MODULE_CONFIG_H
#define QV_BENCH_MODULE_CONFIG_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

static inline uint32_t BenchConfiguredId(void) {
  Dl_info info;
  char path[4096];
  unsigned id = 0;
  FILE *file;
  if (dladdr((void *)&BenchConfiguredId, &info) == 0 || info.dli_fname == NULL) return 0;
  snprintf(path, sizeof path, "%s.cfg", info.dli_fname);
  file = fopen(path, "r");
  if (file == NULL) return 0;
  if (fscanf(file, "id=%u", &id) != 1) id = 0;
  fclose(file);
  return id;
}

#endif
