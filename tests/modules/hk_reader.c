/*
 * Records each Read call it gets, with the shape of the request, as
 *   NAME read threaded=.. len=.. data=null|set key=..
 * where NAME is the module's file name. Nothing else.
 */
#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

int32_t Read(void *request, void *reply) {
    const ReadRequest *req = (const ReadRequest *)request;
    char name[256];
    (void)reply;
    probe_module_name((const void *)&Read, name, sizeof name);
    probe_log("%s read threaded=%u len=%u data=%s key=%u size=%u", name, req->threaded,
              req->length, req->data ? "set" : "null", req->streamKey, req->header.size);
    return 0;
}
