/*
 * A module that needs a function nobody defines: the dynamic loader must
 * refuse it when the core opens it, before any of its code runs.
 */
#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

extern int rel_function_nobody_defines(void);

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  probe_log("unresolved load");
  info->id = (uint32_t)rel_function_nobody_defines();
  return 0;
}
