/* Includes only the frame header: it must stand alone, in C and C++, and its
 * layout pins must hold for the width this unit is compiled for. */
#include "plugin/qvframe.h"

int frame_alone_check(const void *payload, uint32_t length);
int frame_alone_check(const void *payload, uint32_t length) {
    const QvFrameHeader *h = qv_frame_check(payload, length);
    if (h == NULL) return -1;
    return (int)(qv_frame_data(h) - qv_frame_parameters(h)) + (QV_CODEC_IS_AUDIO(h->codec) ? 1 : 0);
}
