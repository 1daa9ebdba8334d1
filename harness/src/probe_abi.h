/*
 * Between the probe module and the harness library. The probe module is a
 * tiny library that the harness copies into plugins/ once per probe; each
 * copy forwards its entry points to the harness library, which is already
 * loaded in the process (the copy names it as a needed library, and the
 * dynamic loader finds it by its soname).
 */
#ifndef QVHARNESS_PROBE_ABI_H
#define QVHARNESS_PROBE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Load of the probe copy that contains `self` (an address inside it).
 * Returns the probe the later calls pass back, or NULL; *status is Load's
 * result. */
__attribute__((visibility("default"))) void *qvh__probe_load(const void *self, void *request,
                                                             void *reply, int32_t *status);
/* Every other entry point, with its entry code (ENTRY_WRITE, ...). */
__attribute__((visibility("default"))) int32_t qvh__probe_entry(void *probe, int code,
                                                                void *request, void *reply);

#ifdef __cplusplus
}
#endif

#endif
