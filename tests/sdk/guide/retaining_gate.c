/* The guide's motion gate as it is first written: instead of a copy, it
 * keeps a hold on the last frame and gives it up when the next one arrives.
 * Under a paced stream the next one never arrives: its post waits for the
 * held frame. The guide's gate_test must fail on it, and the core must name
 * it as the holder. Same ids and types as the guide's gate.c. */
#include <string.h>

#include <qvserver/qvplugin.h>

#define GATE_ID 0x00474154u
#define CAMERA_FRAME_TYPE 0x02000430u
#define GATE_PASS_TYPE 0x00000432u

static HostCallback post;
static void *held; /* the dispatch thread's, and Close's after it */
static uint32_t heldLength;

static void post_event(uint32_t flags, uint32_t type, void *data, uint32_t length) {
    EventRecord ev;
    EventReply verdict;
    QV_PRESET(&ev, EventRecord, 1);
    QV_PRESET(&verdict, EventReply, 1);
    ev.sender = GATE_ID;
    ev.flags = flags;
    ev.type = type;
    ev.data = data;
    ev.length = length;
    post(&ev, &verdict);
}

int32_t Load(void *request, void *reply) {
    const LoadParams *params = (const LoadParams *)request;
    ModuleInfo *info = (ModuleInfo *)reply;
    post = params->hostCallback;
    held = NULL;
    info->id = GATE_ID;
    info->masks[1] = QV_DISPATCH_KEY(CAMERA_FRAME_TYPE);
    info->acceptWrite = 1;
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    WriteReply *rep = (WriteReply *)reply;
    if (req->event.type != CAMERA_FRAME_TYPE || req->event.data == NULL) return 0;
    if (held == NULL || heldLength != req->event.length ||
        memcmp(held, req->event.data, heldLength) != 0)
        post_event(EVENT_SELECT_2, GATE_PASS_TYPE, req->event.data, req->event.length);
    if (held != NULL) post_event(EVENT_RELEASE, 0, held, 0); /* the last one, now that a new one is here */
    held = req->event.data;
    heldLength = req->event.length;
    rep->retain = 1; /* kept until the next frame: the trap */
    return 0;
}

int32_t Close(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (held != NULL) post_event(EVENT_RELEASE, 0, held, 0);
    held = NULL;
    return 0;
}
