// The host callback handed to every module in LoadParams
// (bus/host_callback.cpp). It lives in a namespace of its own because the
// plug-in header names its type HostCallback too.
#pragma once

#include "plugin/qvplugin.h"

namespace host {
extern "C" int32_t HostCallback(const EventRecord* event, EventReply* reply);
}
