/*
 * qvcommand.h - commands that reach qvServer's modules from outside.
 *
 * The MQTT module (mqtt.so) takes commands from the broker, under
 * PREFIX/SERVER/command/..., and posts each one it understands onto the bus
 * as a command event; a module that acts on a command (the archive for
 * recording on or off) subscribes to its type. The module that posted it has
 * already answered the sender with what the bus said; whoever acts on it
 * reports the outcome through its own events (a camera state, a log line).
 * Plain C (C99 and later) and C++; needs nothing but <stdint.h> and
 * <stddef.h>.
 *
 * Delivery
 *  - Posted with EVENT_SELECT_4 (0x010): subscribe with
 *    masks[4] = QV_RECORDING_COMMAND_KEY and acceptWrite. The class (0x02)
 *    has bit 24 clear: commands are not counted events.
 *  - The sender is QV_MQTT_MODULE_ID when the command came from the broker;
 *    another module may post the same type (a web interface), so check the
 *    sender when it matters.
 *  - Texts are UTF-8, zero-terminated within their arrays. Times are wall
 *    clock, seconds since 1970-01-01 UTC.
 *
 * Check a payload with qv_recording_command_check before reading it: a
 * later minor version may append fields (readers use `size`), a new major
 * version changes the layout.
 */
#ifndef QVSERVER_QVCOMMAND_H
#define QVSERVER_QVCOMMAND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_COMMAND_VERSION_MAJOR 1
#define QV_COMMAND_VERSION_MINOR 0
#define QV_COMMAND_VERSION ((QV_COMMAND_VERSION_MAJOR << 8) | QV_COMMAND_VERSION_MINOR)

/* The MQTT module's id (ModuleInfo.id and the commands' sender). */
#define QV_MQTT_MODULE_ID 0x0051544Du /* "MTQ" */

#define QV_COMMAND_SELECT 0x010u /* EVENT_SELECT_4 */

/* ---- Recording on or off ----------------------------------------------------- */

#define QV_RECORDING_COMMAND_TYPE 0x02000240u
#define QV_RECORDING_COMMAND_KEY 0x04000240u /* dispatch key, for masks[4] */
#define QV_RECORDING_COMMAND_MAGIC 0x43525651u /* "QVRC" */

/* QvRecordingCommand.action */
#define QV_RECORDING_ON 1u  /* record the camera */
#define QV_RECORDING_OFF 2u /* stop recording it until told again */

/* "recording on" or "recording off" for one camera. Payload: exactly this
 * record. */
typedef struct QvRecordingCommand {
    uint32_t magic;      /* QV_RECORDING_COMMAND_MAGIC */
    uint16_t version;    /* QV_COMMAND_VERSION */
    uint16_t size;       /* sizeof(QvRecordingCommand) of the writer */
    uint32_t action;     /* QV_RECORDING_ON or QV_RECORDING_OFF */
    uint32_t sequence;   /* the sender's own count of commands, from 1 */
    int64_t time;        /* when the command arrived, seconds since 1970 */
    char camera[64];     /* the camera's name (its section in camera.conf) */
    char origin[64];     /* where it came from, for log lines ("mqtt") */
} QvRecordingCommand;

/* The command in `data` when it is a recording command this header knows. */
static inline const QvRecordingCommand *qv_recording_command_check(const void *data,
                                                                   uint32_t length) {
    const QvRecordingCommand *c = (const QvRecordingCommand *)data;
    if (data == NULL || length < sizeof(QvRecordingCommand)) return NULL;
    if (c->magic != QV_RECORDING_COMMAND_MAGIC || (c->version >> 8) != QV_COMMAND_VERSION_MAJOR)
        return NULL;
    if (c->size < sizeof(QvRecordingCommand) || c->size > length) return NULL;
    if (c->action != QV_RECORDING_ON && c->action != QV_RECORDING_OFF) return NULL;
    if (c->camera[63] != '\0' || c->origin[63] != '\0') return NULL;
    return c;
}

/* ---- Layout pins (the same for 4-byte and 8-byte pointers) --------------- */

#if defined(__cplusplus)
#define QV_COMMAND_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_COMMAND_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QV_COMMAND_CAT2(a, b) a##b
#define QV_COMMAND_CAT(a, b) QV_COMMAND_CAT2(a, b)
#define QV_COMMAND_ASSERT(cond, msg) \
    typedef char QV_COMMAND_CAT(qv_command_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
#define QV_COMMAND_AT(type, field, offset) \
    QV_COMMAND_ASSERT(offsetof(type, field) == (offset), #type "." #field)

QV_COMMAND_ASSERT(sizeof(QvRecordingCommand) == 152, "sizeof QvRecordingCommand");
QV_COMMAND_AT(QvRecordingCommand, magic, 0);
QV_COMMAND_AT(QvRecordingCommand, version, 4);
QV_COMMAND_AT(QvRecordingCommand, size, 6);
QV_COMMAND_AT(QvRecordingCommand, action, 8);
QV_COMMAND_AT(QvRecordingCommand, sequence, 12);
QV_COMMAND_AT(QvRecordingCommand, time, 16);
QV_COMMAND_AT(QvRecordingCommand, camera, 24);
QV_COMMAND_AT(QvRecordingCommand, origin, 88);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSERVER_QVCOMMAND_H */
