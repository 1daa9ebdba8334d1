/* Includes only the recording events header: it must stand alone, in C and
 * C++, and its layout pins must hold for the width this unit is compiled for. */
#include "plugin/qvrecording.h"

int recording_alone_check(const void *payload, uint32_t length);
int recording_alone_check(const void *payload, uint32_t length) {
    const QvSegmentEvent *segment = qv_segment_check(payload, length);
    const QvCameraStateEvent *state = qv_camera_state_check(payload, length);
    if (segment != NULL) return qv_segment_path(segment)[0];
    return state != NULL ? (int)state->state : 0;
}
