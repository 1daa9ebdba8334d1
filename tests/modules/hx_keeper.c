/*
 * A module that keeps every payload it is given and never gives one back:
 * the harness's stop report must name it. Receives type 0x00000400 through
 * Write (EVENT_SELECT_0).
 */
#include "plugin/qvplugin.h"

int32_t Load(void *request, void *reply) {
  (void)request;
  ModuleInfo *info = reply;
  info->id = 0x004B4545u;
  info->masks[0] = 0x00000400u;
  info->acceptWrite = 1;
  return 0;
}

int32_t Write(void *request, void *reply) {
  const WriteRequest *req = request;
  if (req->event.data != NULL) ((WriteReply *)reply)->retain = 1;
  return 0;
}
