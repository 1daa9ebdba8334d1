/*
 * A module that exports Load and nothing else. Configuration: id,
 * start_ioctl (asks for the IOCTL command 1 call it cannot take).
 */
#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  char self[256];
  probe_log("load %s", probe_module_name((const void *)&Load, self, sizeof self));
  info->id = (uint32_t)probe_config_int((const void *)&Load, "id", 2);
  info->startIoctlThread = (uint8_t)probe_config_int((const void *)&Load, "start_ioctl", 0);
  return 0;
}
