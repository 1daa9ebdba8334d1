/*
 * qvplugin.h - the plug-in interface of the qvServer core.
 *
 * This is the one header a module author compiles against. It is plain C
 * (C99 and later) and C++, and needs nothing but <stdint.h> and <stddef.h>.
 *
 * Conventions
 *  - A module is a shared library exporting up to eight entry points with C
 *    linkage: Load, Unload, Open, Close, Read, Write, Seek and IOCTL. Only Load
 *    is required. Each has the type EntryPoint: (request, reply) -> status.
 *    This header declares all eight with C linkage and default visibility
 *    (QV_EXPORT), so a definition in C or C++ that includes it is exported
 *    under its plain name even with -fvisibility=hidden.
 *  - Every record that crosses the boundary begins with a RecordHeader holding
 *    its own size in bytes and its layout version. The caller owns both
 *    records of a call, zero-fills them and presets their headers (QV_PRESET
 *    below does both); the callee writes only into the reply. Nobody
 *    keeps a pointer to a record after the call returns.
 *  - The byte layout is fixed for the 32-bit x86 build (little-endian, 4-byte
 *    pointers). A build with 8-byte pointers keeps the order of the fields,
 *    lays each at its natural alignment, and its `size` values are the
 *    records' sizeof. Both layouts are pinned at compile time at the end.
 *  - Modules post events to the core through the HostCallback received in
 *    LoadParams; they never call one another.
 *
 * Threads
 *  - Load, Open, Close and Unload run on the thread that starts and stops the
 *    core. Write and IOCTL commands 2 and 3 run on the core's one dispatch
 *    thread. Read and IOCTL command 1 run on call threads of their own, which
 *    the core never waits for: a module must return from them when Close
 *    arrives.
 *  - The core holds none of its locks while a module runs, so the
 *    HostCallback may be called from any thread and from inside any entry
 *    point, from the moment Load is entered until Unload has returned.
 */
#ifndef QVSERVER_QVPLUGIN_H
#define QVSERVER_QVPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SDK version ----------------------------------------------------------- */

/* The version of this header. Minor versions only add (records, constants,
 * host services); every layout, name and value of an earlier version stays. */
#define QV_SDK_VERSION_MAJOR 1
#define QV_SDK_VERSION_MINOR 1
#define QV_SDK_VERSION_PATCH 0
/* One number that orders versions: 1.1.0 is 1001000. */
#define QV_SDK_VERSION_NUMBER(major, minor, patch) \
    ((major) * 1000000L + (minor) * 1000L + (patch))
#define QV_SDK_VERSION \
    QV_SDK_VERSION_NUMBER(QV_SDK_VERSION_MAJOR, QV_SDK_VERSION_MINOR, QV_SDK_VERSION_PATCH)
/* True when this header is at least major.minor.patch:
 * #if QV_SDK_VERSION_AT_LEAST(1, 1, 0) ... #endif */
#define QV_SDK_VERSION_AT_LEAST(major, minor, patch) \
    (QV_SDK_VERSION >= QV_SDK_VERSION_NUMBER(major, minor, patch))

/* ---- Entry points -------------------------------------------------------- */

/* The type of every exported entry point. Returns 0 for success. */
typedef int32_t (*EntryPoint)(void *request, void *reply);

/* QV_EXPORT: C linkage (in C++) and default visibility, for a module's
 * entry points: `QV_EXPORT int32_t Load(void *request, void *reply) { ... }`.
 * Any function the core must find by name needs both: without extern "C" a
 * C++ compiler exports Load as "_Z4LoadPvS_", and -fvisibility=hidden keeps
 * it out of the dynamic symbol table. */
#if defined(__GNUC__) || defined(__clang__)
#define QV_VISIBLE __attribute__((visibility("default")))
#else
#define QV_VISIBLE
#endif
#ifdef __cplusplus
#define QV_EXPORT extern "C" QV_VISIBLE
#else
#define QV_EXPORT QV_VISIBLE
#endif

/* The eight entry points, declared once here so that a module's definitions
 * (with or without QV_EXPORT) get C linkage and default visibility and are
 * checked against the EntryPoint signature. Only Load is required; define
 * the others you use. A program that hosts modules itself (a test harness)
 * and must not see these names may define QV_NO_ENTRY_DECLARATIONS. */
#ifndef QV_NO_ENTRY_DECLARATIONS
QV_EXPORT int32_t Load(void *request, void *reply);   /* LoadParams    -> ModuleInfo  */
QV_EXPORT int32_t Unload(void *request, void *reply); /* UnloadRequest -> UnloadReply */
QV_EXPORT int32_t Open(void *request, void *reply);   /* OpenRequest   -> OpenReply   */
QV_EXPORT int32_t Close(void *request, void *reply);  /* CloseRequest  -> CloseReply  */
QV_EXPORT int32_t Read(void *request, void *reply);   /* ReadRequest   -> ReadReply   */
QV_EXPORT int32_t Write(void *request, void *reply);  /* WriteRequest  -> WriteReply  */
QV_EXPORT int32_t Seek(void *request, void *reply);   /* never called by the core    */
QV_EXPORT int32_t IOCTL(void *request, void *reply);  /* IoctlRequest  -> IoctlReply  */
#endif

/* Entry codes: the position of each entry point, also carried by call threads. */
enum {
    ENTRY_LOAD = 0,   /* "Load":   LoadParams    -> ModuleInfo  */
    ENTRY_UNLOAD = 1, /* "Unload": UnloadRequest -> UnloadReply */
    ENTRY_OPEN = 2,   /* "Open":   OpenRequest   -> OpenReply   */
    ENTRY_CLOSE = 3,  /* "Close":  CloseRequest  -> CloseReply  */
    ENTRY_READ = 4,   /* "Read":   ReadRequest   -> ReadReply   */
    ENTRY_WRITE = 5,  /* "Write":  WriteRequest  -> WriteReply  */
    ENTRY_SEEK = 6,   /* "Seek":   never called by the core     */
    ENTRY_IOCTL = 7,  /* "IOCTL":  IoctlRequest  -> IoctlReply  */
    ENTRY_COUNT = 8
};

/* ---- Records --------------------------------------------------------------- */

/* The first 8 bytes of every record. */
typedef struct RecordHeader {
    uint32_t size;    /* size of the whole record in bytes, header included */
    uint32_t version; /* layout version: 3 for LoadParams, 1 for all others */
} RecordHeader;

struct EventRecord;
struct EventReply;

/* The core's side of posting: hands an event to the core and writes the
 * verdict into reply->result. Always returns 0. Callable from any thread. */
typedef int32_t (*HostCallback)(const struct EventRecord *event, struct EventReply *reply);

/* Request of Load. */
typedef struct LoadParams {
    RecordHeader header;       /* 16 / 24 bytes, version 3 */
    void *context;             /* the core; opaque to the module */
    HostCallback hostCallback; /* the module's only way to post events */
} LoadParams;

/* Reply of Load, 64 bytes. The core presets size and version and zeroes the
 * rest; the module fills it in and the core stores it as returned. */
typedef struct ModuleInfo {
    RecordHeader header;      /* 64, version 1 */
    uint32_t id;              /* unique per scan; never 0x80000000 (CORE_ID) */
    uint32_t masks[9];        /* subscription masks 0..8; mask 5 also orders closing */
    uint32_t reserved0;       /* stored, not interpreted */
    uint8_t startIoctlThread; /* non-zero: IOCTL command 1 on a call thread after Load */
    uint8_t reserved1;        /* stored, not interpreted */
    uint8_t useReadThreads;   /* non-zero: Read is called on call threads */
    uint8_t acceptWrite;      /* non-zero: matching events arrive through Write */
    uint32_t reserved2;       /* stored, not interpreted */
    int32_t error;            /* non-zero rejects the module even if Load returned 0 */
} ModuleInfo;

typedef struct UnloadRequest {
    RecordHeader header; /* 8, version 1 */
} UnloadRequest;

typedef struct UnloadReply {
    RecordHeader header; /* 12, version 1 */
    uint32_t reserved0;
} UnloadReply;

typedef struct OpenRequest {
    RecordHeader header; /* 20, version 1 */
    uint32_t reserved[3];
} OpenRequest;

typedef struct OpenReply {
    RecordHeader header; /* 16, version 1 */
    uint32_t reserved[2];
} OpenReply;

typedef struct CloseRequest {
    RecordHeader header; /* 12, version 1 */
    uint32_t reserved0;
} CloseRequest;

typedef struct CloseReply {
    RecordHeader header; /* 12, version 1 */
    uint32_t reserved0;
} CloseReply;

/* Request of Read; always made on a call thread. */
typedef struct ReadRequest {
    RecordHeader header; /* 28 / 40, version 1 */
    uint32_t reserved0;
    uint8_t threaded;    /* always 1 */
    uint8_t padding[3];
    uint32_t length;     /* payload length, 0 when none */
    void *data;          /* the call thread's own copy of the payload, or NULL */
    uint32_t streamKey;  /* the read stream this call serves, 0 when none */
} ReadRequest;

typedef struct ReadReply {
    RecordHeader header; /* 20, version 1 */
    uint32_t reserved[3];
} ReadReply;

/* The part of an event that a WriteRequest carries verbatim: bytes 8 to the
 * end of an EventRecord. EventRecord repeats these fields flat, at the same
 * offsets (pinned below), so that `ev.flags` reads naturally. */
typedef struct EventBody {
    uint32_t length;       /* payload length in bytes */
    void *data;            /* payload, or NULL */
    uint32_t sender;       /* posting module's id; 0 for stream requests */
    uint32_t streamKey;    /* 0, or the read stream opened, cancelled or served */
    uint32_t flags;        /* EVENT_* below */
    uint32_t type;         /* bits 0-23 type code, bits 24-31 type class */
    uint8_t details[152];  /* event-specific; the core reads only the announce byte */
} EventBody;

/* An event, as posted through the HostCallback. */
typedef struct EventRecord {
    RecordHeader header; /* 184 / 192, version 1 */
    uint32_t length;
    void *data;
    uint32_t sender;
    uint32_t streamKey;
    uint32_t flags;
    uint32_t type;
    uint8_t details[152];
} EventRecord;

/* Index in details of the announce byte: 1 marks an announcement by a source
 * of counted events; any other value does not. */
#define EVENT_ANNOUNCE_INDEX 18

typedef struct EventReply {
    RecordHeader header; /* 12, version 1 */
    int32_t result;      /* POST_* below, written by the core on every path */
} EventReply;

/* Request of Write; made directly on the core's dispatch thread. */
typedef struct WriteRequest {
    RecordHeader header; /* 192 / 200, version 1 */
    uint32_t reserved0;
    uint8_t threaded;    /* always 0 */
    uint8_t padding[3];
    EventBody event;     /* the delivered event; event.data is the shared payload */
} WriteRequest;

typedef struct WriteReply {
    RecordHeader header; /* 24, version 1 */
    uint32_t reserved[3];
    uint32_t retain;     /* non-zero: keep the payload until posting EVENT_RELEASE */
} WriteReply;

/* Input of IOCTL commands 2 and 3: the delivered event's payload. For command
 * 1 only the header is set (size 8, version 1) and the rest is zero. */
typedef struct IoctlData {
    RecordHeader header; /* 16 / 24, version 1 */
    uint32_t length;
    void *data;
} IoctlData;

typedef struct IoctlRequest {
    RecordHeader header; /* 28 / 40, version 1 */
    uint32_t command;    /* IOCTL_* below */
    IoctlData input;
} IoctlRequest;

typedef struct IoctlReply {
    RecordHeader header; /* 28, version 1 */
    uint32_t command;    /* preset to the request's command */
    uint32_t reserved0;
    uint32_t retain;     /* after commands 2 and 3: as in WriteReply */
    RecordHeader output; /* size 8, version 1 */
} IoctlReply;

/* ---- Constants ------------------------------------------------------------ */

/* IOCTL commands. */
enum {
    IOCTL_START = 1,            /* once, on a call thread, when startIoctlThread is set */
    IOCTL_BROADCAST_OTHERS = 2, /* an EVENT_BROADCAST_OTHERS delivery */
    IOCTL_BROADCAST_ALL = 3     /* an EVENT_BROADCAST_ALL delivery */
};

/* Event flags. Select bits choose subscription masks; EVENT_RELEASE and
 * EVENT_CANCEL_STREAM count only as the whole flag word. Bits from 0x2000 up
 * are carried along and mean nothing to the core. */
#define EVENT_SELECT_0         0x001u
#define EVENT_SELECT_1         0x002u
#define EVENT_SELECT_2         0x004u
#define EVENT_SELECT_3         0x008u
#define EVENT_SELECT_4         0x010u
#define EVENT_SELECT_5         0x020u
#define EVENT_SELECT_6         0x040u
#define EVENT_SELECT_7         0x080u
#define EVENT_BROADCAST_OTHERS 0x100u  /* every module but the sender, IOCTL 2 */
#define EVENT_RELEASE          0x200u  /* give up a hold on `data` */
#define EVENT_SELECT_8         0x400u
#define EVENT_BROADCAST_ALL    0x800u  /* every module, IOCTL 3 */
#define EVENT_CANCEL_STREAM    0x1000u /* with sender 0: cancel `streamKey` */

/* Types the core posts itself. */
#define TYPE_TEXT_MESSAGE 0x01000002u /* one line of text, no terminating zero */
#define TYPE_XML_DOCUMENT 0x01000010u /* compact XML, no terminating zero */

/* Verdicts in EventReply.result. */
#define POST_ACCEPTED          0
#define POST_STREAM_REFUSED    1
#define POST_NOT_ADMITTED      3
#define POST_ADMISSION_LAPSED  4
#define POST_THROTTLED         5
#define POST_NO_MEMORY         (-1)

/* The core's own sender and holder identity. */
#define CORE_ID 0x80000000u

/* The module with this id is placed first in the module table. */
#define FrontModuleId 0x00060000u

/* ---- Keys ------------------------------------------------------------------ */

/* The key a module's mask must contain for an event of `type` to reach it
 * through Write: the type code, with the type class shifted left by one bit
 * (class bit 24 moves to key bit 25, type bit 31 is dropped). */
#define QV_DISPATCH_KEY(type) \
    ((((uint32_t)(type)) & 0x00FFFFFFu) | ((((uint32_t)(type)) & 0x7F000000u) << 1))
/* The key a module's mask must contain for a stream opening of `type` to
 * start its Read: the type code, with the type class shifted right by one. */
#define QV_OPENING_KEY(type) \
    ((((uint32_t)(type)) & 0x00FFFFFFu) | ((((uint32_t)(type)) & 0xFF000000u) >> 1))
/* A record that the core takes as a stream opening: sender 0, and a flag
 * word that is neither EVENT_CANCEL_STREAM nor EVENT_RELEASE. */
#define QV_IS_STREAM_OPENING(event)                                        \
    ((event)->sender == 0 && (event)->flags != EVENT_CANCEL_STREAM && \
     (event)->flags != EVENT_RELEASE)

/* ---- Preset helpers ----------------------------------------------------- */

/* A RecordHeader for a record type: QV_HEADER(EventRecord, 1). */
#define QV_HEADER(type, version) { (uint32_t)sizeof(type), (uint32_t)(version) }

/* Zero a record and preset its header. */
#define QV_PRESET(ptr, type, ver)                     \
    do {                                              \
        type *qv_p_ = (ptr);                          \
        unsigned char *qv_b_ = (unsigned char *)qv_p_; \
        size_t qv_i_;                                 \
        for (qv_i_ = 0; qv_i_ < sizeof(type); ++qv_i_) \
            qv_b_[qv_i_] = 0;                         \
        qv_p_->header.size = (uint32_t)sizeof(type);  \
        qv_p_->header.version = (uint32_t)(ver);      \
    } while (0)

/* ---- Module description (optional) ------------------------------------- */

/* A module may export one of these under the name QvDescription, for tools
 * (qvinspect shows it); the core does not read it:
 *
 *   QV_EXPORT const QvModuleDescription QvDescription = {
 *       QV_HEADER(QvModuleDescription, 1), "motion gate", "1.2.0",
 *       "passes frames on only when the picture changes", "A. Author"};
 *
 * Every text is UTF-8 and may be NULL. */
typedef struct QvModuleDescription {
    RecordHeader header;  /* 24 / 40, version 1 */
    const char *name;     /* what the module is called */
    const char *version;  /* its own version */
    const char *summary;  /* one line of what it does */
    const char *author;   /* who made it */
} QvModuleDescription;

/* ---- Host services --------------------------------------------------------- */

/* Levels of QvHostServices.log, most severe first. */
#define QV_LOG_ERROR   0
#define QV_LOG_WARNING 1
#define QV_LOG_INFO    2
#define QV_LOG_DEBUG   3

/* Verdicts that posts are counted by in QvModuleStatistics.refused. */
enum {
    QV_REFUSED_STREAM = 0,        /* POST_STREAM_REFUSED */
    QV_REFUSED_NOT_ADMITTED = 1,  /* POST_NOT_ADMITTED */
    QV_REFUSED_LAPSED = 2,        /* POST_ADMISSION_LAPSED */
    QV_REFUSED_THROTTLED = 3,     /* POST_THROTTLED */
    QV_REFUSED_NO_MEMORY = 4,     /* POST_NO_MEMORY */
    QV_REFUSED_KINDS = 5
};

/* The bus, as the core's statistics see it (the SIGUSR1 figures). */
typedef struct QvBusStatistics {
    RecordHeader header;        /* 56, version 1 */
    uint64_t queuedEvents;      /* events queued, not yet taken by the dispatcher */
    uint64_t highWaterEvents;   /* the most queued at once since the core started */
    uint64_t queuedBytes;       /* their payload bytes */
    uint64_t livePayloads;      /* payload copies alive (queued, in delivery, retained) */
    uint64_t livePayloadBytes;  /* their bytes */
    uint32_t moduleCount;       /* modules loaded */
    uint32_t reserved0;
} QvBusStatistics;

/* One module, as the core's statistics see it. Times in nanoseconds, taken
 * with the core's 100 ms watch clock: totals are right over many calls. */
typedef struct QvModuleStatistics {
    RecordHeader header;           /* 232, version 1 */
    uint32_t id;                   /* the module's id */
    uint32_t reserved0;
    char fileName[128];            /* its file name in plugins/, UTF-8, zero-terminated (cut if longer) */
    uint64_t deliveries;           /* Write and IOCTL 2/3 calls */
    uint64_t callNanoseconds;      /* time in those calls */
    uint64_t longestCallNanoseconds;
    uint64_t callsOver100ms;
    uint64_t retainedPayloads;     /* payloads it holds beyond a call */
    uint64_t postedEvents;         /* posts, whatever the verdict (releases not counted) */
    uint64_t refused[QV_REFUSED_KINDS]; /* posts refused, by QV_REFUSED_* */
} QvModuleStatistics;

/* What the core offers modules besides the host callback. Every function may
 * be called from any thread of the module, from inside any entry point, from
 * the moment Load is entered until Unload has returned; none blocks for
 * long, and none holds a lock of the core while it returns to the module. */
typedef struct QvHostServices {
    RecordHeader header; /* the size of the table this core offers (a later core may offer more), version 1 */

    /* Logs one line, printf-style, at `level` (QV_LOG_*), naming the module
     * whose id is `moduleId` (during Load, the module being loaded). The line
     * goes where the core's own lines go: the system log in the daemon,
     * standard error in the foreground, the harness's log in a test. Lines
     * above the module's level are dropped (QV_LOG_INFO unless the
     * environment variable QV_LOG sets it, for example
     * QV_LOG="camera.so:debug,*:warning"), and a module that logs faster than
     * the core's rate limit has the rest counted and reported as suppressed. */
    void (*log)(uint32_t moduleId, int32_t level, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    /* Reads the core's statistics: the bus into *bus (if not NULL) and up to
     * `capacity` modules, in table order, into modules[] (each preset with
     * QV_PRESET, or its size and version are set by the core). Returns the
     * number of modules loaded, which may exceed `capacity`; -1 when the core
     * is not running. A snapshot of counters that other threads keep. */
    int32_t (*readStatistics)(QvBusStatistics *bus, QvModuleStatistics *modules,
                              uint32_t capacity);
} QvHostServices;

/* The core's host services, or NULL. Declared weak: a module that uses them
 * still loads into a core (or a tool) that offers none, and then finds NULL:
 *
 *   const QvHostServices *host = QvGetHostServices ? QvGetHostServices() : NULL;
 *   if (host != NULL) host->log(MY_ID, QV_LOG_INFO, "opened %d cameras", n);
 *
 * A table is valid for the process's life. Check header.size before using a
 * function that a later version added. */
#if defined(__GNUC__) || defined(__clang__)
QV_EXPORT const QvHostServices *QvGetHostServices(void) __attribute__((weak));
#endif

/* ---- Layout pins ------------------------------------------------------------ */

#if defined(__cplusplus)
#define QV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size fails the build. */
#define QV_SA_CAT2(a, b) a##b
#define QV_SA_CAT(a, b) QV_SA_CAT2(a, b)
#define QV_STATIC_ASSERT(cond, msg) \
    typedef char QV_SA_CAT(qv_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

/* QV_LAYOUT(type, field, off32, off64): the field's offset with 4-byte and
 * 8-byte pointers. QV_SIZE(type, size32, size64) likewise for sizeof. */
#define QV_PICK(v32, v64) (sizeof(void *) == 4 ? (size_t)(v32) : (size_t)(v64))
#define QV_LAYOUT(type, field, off32, off64) \
    QV_STATIC_ASSERT(offsetof(type, field) == QV_PICK(off32, off64), #type "." #field)
#define QV_SIZE(type, s32, s64) QV_STATIC_ASSERT(sizeof(type) == QV_PICK(s32, s64), "sizeof " #type)

QV_SIZE(RecordHeader, 8, 8);
QV_LAYOUT(RecordHeader, size, 0, 0);
QV_LAYOUT(RecordHeader, version, 4, 4);

QV_SIZE(LoadParams, 16, 24);
QV_LAYOUT(LoadParams, context, 8, 8);
QV_LAYOUT(LoadParams, hostCallback, 12, 16);

QV_SIZE(ModuleInfo, 64, 64);
QV_LAYOUT(ModuleInfo, id, 8, 8);
QV_LAYOUT(ModuleInfo, masks, 12, 12);
QV_LAYOUT(ModuleInfo, masks[5], 32, 32);
QV_LAYOUT(ModuleInfo, masks[8], 44, 44);
QV_LAYOUT(ModuleInfo, reserved0, 48, 48);
QV_LAYOUT(ModuleInfo, startIoctlThread, 52, 52);
QV_LAYOUT(ModuleInfo, reserved1, 53, 53);
QV_LAYOUT(ModuleInfo, useReadThreads, 54, 54);
QV_LAYOUT(ModuleInfo, acceptWrite, 55, 55);
QV_LAYOUT(ModuleInfo, reserved2, 56, 56);
QV_LAYOUT(ModuleInfo, error, 60, 60);

QV_SIZE(UnloadRequest, 8, 8);
QV_SIZE(UnloadReply, 12, 12);
QV_LAYOUT(UnloadReply, reserved0, 8, 8);
QV_SIZE(OpenRequest, 20, 20);
QV_LAYOUT(OpenRequest, reserved, 8, 8);
QV_SIZE(OpenReply, 16, 16);
QV_LAYOUT(OpenReply, reserved, 8, 8);
QV_SIZE(CloseRequest, 12, 12);
QV_LAYOUT(CloseRequest, reserved0, 8, 8);
QV_SIZE(CloseReply, 12, 12);
QV_LAYOUT(CloseReply, reserved0, 8, 8);

QV_SIZE(ReadRequest, 28, 40);
QV_LAYOUT(ReadRequest, reserved0, 8, 8);
QV_LAYOUT(ReadRequest, threaded, 12, 12);
QV_LAYOUT(ReadRequest, length, 16, 16);
QV_LAYOUT(ReadRequest, data, 20, 24);
QV_LAYOUT(ReadRequest, streamKey, 24, 32);
QV_SIZE(ReadReply, 20, 20);
QV_LAYOUT(ReadReply, reserved, 8, 8);

QV_SIZE(EventBody, 176, 184);
QV_LAYOUT(EventBody, length, 0, 0);
QV_LAYOUT(EventBody, data, 4, 8);
QV_LAYOUT(EventBody, sender, 8, 16);
QV_LAYOUT(EventBody, streamKey, 12, 20);
QV_LAYOUT(EventBody, flags, 16, 24);
QV_LAYOUT(EventBody, type, 20, 28);
QV_LAYOUT(EventBody, details, 24, 32);

QV_SIZE(EventRecord, 184, 192);
QV_LAYOUT(EventRecord, length, 8, 8);
QV_LAYOUT(EventRecord, data, 12, 16);
QV_LAYOUT(EventRecord, sender, 16, 24);
QV_LAYOUT(EventRecord, streamKey, 20, 28);
QV_LAYOUT(EventRecord, flags, 24, 32);
QV_LAYOUT(EventRecord, type, 28, 36);
QV_LAYOUT(EventRecord, details, 32, 40);
QV_LAYOUT(EventRecord, details[EVENT_ANNOUNCE_INDEX], 50, 58);
/* The event part of an EventRecord is an EventBody, byte for byte. */
QV_STATIC_ASSERT(sizeof(EventRecord) == offsetof(EventRecord, length) + sizeof(EventBody),
                 "EventRecord tail is an EventBody");

QV_SIZE(EventReply, 12, 12);
QV_LAYOUT(EventReply, result, 8, 8);

QV_SIZE(WriteRequest, 192, 200);
QV_LAYOUT(WriteRequest, reserved0, 8, 8);
QV_LAYOUT(WriteRequest, threaded, 12, 12);
QV_LAYOUT(WriteRequest, event, 16, 16);
QV_SIZE(WriteReply, 24, 24);
QV_LAYOUT(WriteReply, reserved, 8, 8);
QV_LAYOUT(WriteReply, retain, 20, 20);

QV_SIZE(IoctlData, 16, 24);
QV_LAYOUT(IoctlData, length, 8, 8);
QV_LAYOUT(IoctlData, data, 12, 16);
QV_SIZE(IoctlRequest, 28, 40);
QV_LAYOUT(IoctlRequest, command, 8, 8);
QV_LAYOUT(IoctlRequest, input, 12, 16);
QV_SIZE(IoctlReply, 28, 28);
QV_LAYOUT(IoctlReply, command, 8, 8);
QV_LAYOUT(IoctlReply, reserved0, 12, 12);
QV_LAYOUT(IoctlReply, retain, 16, 16);
QV_LAYOUT(IoctlReply, output, 20, 20);

QV_SIZE(QvModuleDescription, 24, 40);
QV_LAYOUT(QvModuleDescription, name, 8, 8);
QV_LAYOUT(QvModuleDescription, version, 12, 16);
QV_LAYOUT(QvModuleDescription, summary, 16, 24);
QV_LAYOUT(QvModuleDescription, author, 20, 32);

QV_SIZE(QvBusStatistics, 56, 56);
QV_LAYOUT(QvBusStatistics, queuedEvents, 8, 8);
QV_LAYOUT(QvBusStatistics, highWaterEvents, 16, 16);
QV_LAYOUT(QvBusStatistics, queuedBytes, 24, 24);
QV_LAYOUT(QvBusStatistics, livePayloads, 32, 32);
QV_LAYOUT(QvBusStatistics, livePayloadBytes, 40, 40);
QV_LAYOUT(QvBusStatistics, moduleCount, 48, 48);

QV_SIZE(QvModuleStatistics, 232, 232);
QV_LAYOUT(QvModuleStatistics, id, 8, 8);
QV_LAYOUT(QvModuleStatistics, fileName, 16, 16);
QV_LAYOUT(QvModuleStatistics, deliveries, 144, 144);
QV_LAYOUT(QvModuleStatistics, callNanoseconds, 152, 152);
QV_LAYOUT(QvModuleStatistics, longestCallNanoseconds, 160, 160);
QV_LAYOUT(QvModuleStatistics, callsOver100ms, 168, 168);
QV_LAYOUT(QvModuleStatistics, retainedPayloads, 176, 176);
QV_LAYOUT(QvModuleStatistics, postedEvents, 184, 184);
QV_LAYOUT(QvModuleStatistics, refused, 192, 192);

QV_SIZE(QvHostServices, 16, 24);
QV_LAYOUT(QvHostServices, log, 8, 8);
QV_LAYOUT(QvHostServices, readStatistics, 12, 16);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSERVER_QVPLUGIN_H */
