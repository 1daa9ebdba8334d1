/* Includes only the plug-in header: it must stand alone, in C and C++, and
 * its layout pins must hold for the width this unit is compiled for. */
#include "plugin/qvplugin.h"

int header_alone_check(void);
int header_alone_check(void) {
    EventRecord event;
    WriteRequest write;
    QV_PRESET(&event, EventRecord, 1);
    QV_PRESET(&write, WriteRequest, 1);
    event.details[EVENT_ANNOUNCE_INDEX] = 1;
    return (int)(event.header.size + write.header.size);
}

/* An entry point defined with QV_EXPORT matches the header's declaration in
 * C and in C++ (where it also has C linkage). */
QV_EXPORT int32_t Seek(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}
