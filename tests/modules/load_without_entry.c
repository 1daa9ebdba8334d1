/*
 * A library that is not a module: it exports every entry point but Load.
 * None of them may ever be called.
 */
#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static void called(const char *what) {
  char self[256];
  probe_log("%s %s", what, probe_module_name((const void *)&called, self, sizeof self));
}

int32_t Unload(void *rq, void *rp) {
  (void)rq;
  (void)rp;
  called("unload");
  return 0;
}
int32_t Open(void *rq, void *rp) {
  (void)rq;
  (void)rp;
  called("open");
  return 0;
}
int32_t Close(void *rq, void *rp) {
  (void)rq;
  (void)rp;
  called("close");
  return 0;
}
int32_t IOCTL(void *rq, void *rp) {
  (void)rq;
  (void)rp;
  called("ioctl");
  return 0;
}
