/* Includes only the command header: it must stand alone, in C and C++, and
 * its layout pins must hold for the width this unit is compiled for. */
#include "plugin/qvcommand.h"

int command_alone_check(const void *payload, uint32_t length);
int command_alone_check(const void *payload, uint32_t length) {
    const QvRecordingCommand *command = qv_recording_command_check(payload, length);
    return command != NULL ? (int)command->action : 0;
}
