// A C++ module whose Load has typed parameters: that is another function than
// the header's Load(void *, void *), so it gets C++ linkage and a mangled name.
#include <qvserver/qvplugin.h>

int32_t Load(const LoadParams *params, ModuleInfo *info) {
    (void)params;
    info->id = 0x004D4E47u;
    info->masks[0] = 0x123u;
    info->acceptWrite = 1;
    return 0;
}

int32_t Write(void *, void *) { return 0; }
