// A process-wide hook that sees every post made through the host callback,
// with the core's verdict. The test harness installs one to record what a
// module posted and what the core refused; the daemon never installs one.
//
// Threads: the hook is called on the posting thread, after the post, from
// any number of threads at once; it must be quick, must not post and must
// not throw (it runs inside the module's C call). It is
// installed and removed by one thread (the harness's); SetPostObserver
// returns only when no call of the previous hook is still running, so its
// context may be destroyed right after.
#pragma once

#include <cstdint>

#include "plugin/qvplugin.h"

using PostObserver = void (*)(void* context, const EventRecord& event, int32_t result);

// The record is the poster's own; its payload may already be gone (a release
// frees it), so a hook reads the fields, never the bytes behind `data`.

// Installs fn with context (fn null: removes the hook).
void SetPostObserver(PostObserver fn, void* context);

// Called by the host callback after each post. Costs one load when no hook
// is installed.
void NotifyPostObserver(const EventRecord& event, int32_t result);
