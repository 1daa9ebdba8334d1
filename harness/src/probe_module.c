/*
 * The probe module: the harness copies it into plugins/ once per probe.
 * Every entry point forwards to the harness library, which keeps the probe's
 * configuration and records; `probe` is this copy's own handle there.
 */
#include <qvserver/qvplugin.h>

#include "probe_abi.h"

#define PROBE_EXPORT __attribute__((visibility("default")))

static void *probe; /* written by Load (start thread), read-only afterwards */

PROBE_EXPORT int32_t Load(void *request, void *reply) {
    int32_t status = -1;
    probe = qvh__probe_load((const void *)&probe, request, reply, &status);
    return status;
}

PROBE_EXPORT int32_t Unload(void *request, void *reply) {
    return qvh__probe_entry(probe, ENTRY_UNLOAD, request, reply);
}

PROBE_EXPORT int32_t Close(void *request, void *reply) {
    return qvh__probe_entry(probe, ENTRY_CLOSE, request, reply);
}

PROBE_EXPORT int32_t Read(void *request, void *reply) {
    return qvh__probe_entry(probe, ENTRY_READ, request, reply);
}

PROBE_EXPORT int32_t Write(void *request, void *reply) {
    return qvh__probe_entry(probe, ENTRY_WRITE, request, reply);
}

PROBE_EXPORT int32_t IOCTL(void *request, void *reply) {
    return qvh__probe_entry(probe, ENTRY_IOCTL, request, reply);
}
