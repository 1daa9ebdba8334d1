/* One module source, built in the shapes that qvinspect must tell apart:
 * each -D switch below makes one of the mistakes module authors make. */
#include <stdlib.h>

#include <qvserver/qvplugin.h>

#ifndef MODULE_ID
#define MODULE_ID 0x00494E53u
#endif
#ifndef MASK0
#define MASK0 0x00000123u
#endif
#ifndef ACCEPT_WRITE
#define ACCEPT_WRITE 1
#endif

#ifdef CTOR_ABORT
__attribute__((constructor)) static void explode(void) { abort(); }
#endif

#ifdef UNRESOLVED
void function_nobody_defines(void);
#endif

#if defined(LOWER_LOAD)
int32_t load(void *request, void *reply);
#define LOAD_NAME load
#else
#define LOAD_NAME Load
#endif

#ifndef NO_LOAD
int32_t LOAD_NAME(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
#ifdef LOAD_ABORT
    abort();
#endif
#ifdef UNRESOLVED
    function_nobody_defines();
#endif
    info->id = MODULE_ID;
    info->masks[0] = MASK0;
    info->acceptWrite = ACCEPT_WRITE;
    return 0;
}
#endif

int32_t Write(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}
