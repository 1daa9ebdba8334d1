/*
 * Posting from test modules: the two records every post needs, filled in
 * one place. Header-only (static inline), so each module stays one file.
 */
#ifndef QV_TESTS_MODULE_POSTING_H
#define QV_TESTS_MODULE_POSTING_H

#include "plugin/qvplugin.h"

/* Posts a filled record through host and returns the verdict. */
static inline int32_t qvt_post_record(HostCallback host, EventRecord *ev) {
    EventReply rep;
    QV_PRESET(&rep, EventReply, 1);
    rep.result = 99; /* not a verdict: shows a reply the core left unwritten */
    host(ev, &rep);
    return rep.result;
}

/* A record preset with the usual fields. */
static inline EventRecord qvt_record(uint32_t sender, uint32_t flags, uint32_t type,
                                     uint32_t streamKey, const void *data, uint32_t length) {
    EventRecord ev;
    QV_PRESET(&ev, EventRecord, 1);
    ev.sender = sender;
    ev.flags = flags;
    ev.type = type;
    ev.streamKey = streamKey;
    ev.data = (void *)data;
    ev.length = length;
    return ev;
}

/* Posts an event through host and returns the verdict. */
static inline int32_t qvt_post(HostCallback host, uint32_t sender, uint32_t flags, uint32_t type,
                               uint32_t streamKey, const void *data, uint32_t length) {
    EventRecord ev = qvt_record(sender, flags, type, streamKey, data, length);
    return qvt_post_record(host, &ev);
}

/* Gives up sender's hold on a payload it retained. */
static inline int32_t qvt_release(HostCallback host, uint32_t sender, void *data) {
    return qvt_post(host, sender, EVENT_RELEASE, 0, 0, data, 0);
}

#endif
