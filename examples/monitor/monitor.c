/*
 * monitor: a sample module that subscribes to every event and prints one line
 * for each delivery it receives, with the text of the core's own texts and
 * XML documents. Built against the plug-in header only.
 *
 * Output, one line per delivery:
 *   monitor: write sender 0x80000000 type 0x01000002 flags 0x040 length 26: <text>
 *   monitor: ioctl 2 length 312: <text>
 *
 * Lines go to standard output, or to the system log (at LOG_INFO) when the
 * environment variable QV_MONITOR_SYSLOG is set to anything but "" or "0" at
 * Load. A daemon has no standard output, so that is the way to watch one.
 * The module never calls openlog: the ident and facility stay those of the
 * process (the daemon's "duvazizivu"), and closing the log is not its business.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <qvserver/qvplugin.h>

#define MONITOR_ID 0x004D4F4Eu /* "MON" */
#define LINE_MAX_TEXT 2048     /* payload text shown per line */

static int toSyslog; /* set in Load, read-only afterwards */

/* Payloads that are text are printed; others only by length. */
static int looks_like_text(const unsigned char *data, uint32_t length) {
    uint32_t i;
    if (data == NULL || length == 0) return 0;
    for (i = 0; i < length; ++i)
        if (!isprint(data[i]) && data[i] != '\t') return 0;
    return 1;
}

/* Writes `head` followed by the payload's text, if it is text. */
static void emit(const char *head, const void *data, uint32_t length) {
    int shown = 0;
    if (looks_like_text((const unsigned char *)data, length))
        shown = length > LINE_MAX_TEXT ? LINE_MAX_TEXT : (int)length;
    if (toSyslog) {
        /* The line is data, never a format. */
        if (shown)
            syslog(LOG_INFO, "%s: %.*s", head, shown, (const char *)data);
        else
            syslog(LOG_INFO, "%s", head);
    } else {
        if (shown)
            printf("%s: %.*s\n", head, shown, (const char *)data);
        else
            printf("%s\n", head);
        fflush(stdout);
    }
}

QV_EXPORT int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    const char *switchText = getenv("QV_MONITOR_SYSLOG");
    int i;
    (void)request;
    toSyslog = switchText != NULL && *switchText != '\0' && strcmp(switchText, "0") != 0;
    info->id = MONITOR_ID;
    for (i = 0; i < 9; ++i) info->masks[i] = 0xFFFFFFFFu; /* every type, every mask */
    info->acceptWrite = 1;
    return 0;
}

QV_EXPORT int32_t Write(void *request, void *reply) {
    const WriteRequest *req = (const WriteRequest *)request;
    const EventBody *ev = &req->event;
    char head[128];
    (void)reply;
    snprintf(head, sizeof head, "monitor: write sender 0x%08x type 0x%08x flags 0x%03x length %u",
             ev->sender, ev->type, ev->flags, ev->length);
    emit(head, ev->data, ev->length);
    return 0;
}

QV_EXPORT int32_t IOCTL(void *request, void *reply) {
    const IoctlRequest *req = (const IoctlRequest *)request;
    char head[64];
    (void)reply;
    if (req->command != IOCTL_BROADCAST_OTHERS && req->command != IOCTL_BROADCAST_ALL) return 0;
    snprintf(head, sizeof head, "monitor: ioctl %u length %u", req->command, req->input.length);
    emit(head, req->input.data, req->input.length);
    return 0;
}
