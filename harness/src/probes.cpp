// The probes: the harness's side of the probe module's entry points, and
// what the test reads back. Entry points run on the core's threads (Load,
// Close and Unload on the start/stop thread, Write and IOCTL 2/3 on the
// dispatch thread, Read on call threads); records are added under
// recordMutex, and no lock is held while posting.
#include <dlfcn.h>

#include <cstring>
#include <utility>

#include "harness/src/harness_state.h"
#include "harness/src/probe_abi.h"

namespace qvh {
namespace {

// Null for a null harness or an index outside the list. The list holds unique_ptrs, so the pointer
// stays good when more probes are added.
qvh::Probe* ProbeAt(qvh_harness* h, int probe) {
  if (h == nullptr || probe < 0 || static_cast<size_t>(probe) >= h->probes.size()) return nullptr;
  return h->probes[probe].get();
}

// The payload is copied before the lock is taken, which keeps the locked part short. The length
// comes from the copy, not from the argument: null data with length 12 is recorded as length 0.
void Record(qvh_harness* h, Probe& probe, Received received, const void* data, uint32_t length) {
  if (data != nullptr && length != 0) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    received.bytes.assign(bytes, bytes + length);
  }
  received.view.length = static_cast<uint32_t>(received.bytes.size());
  {
    MutexLock lock(&h->recordMutex);
    probe.received.push_back(std::move(received));
    // The data pointer is set only once the record sits in the deque, so it refers to the bytes
    // the record keeps. Later push_backs don't move existing deque elements, so views already
    // copied out to the test stay usable while the records exist.
    Received& kept = probe.received.back();
    kept.view.data = kept.bytes.empty() ? nullptr : kept.bytes.data();
  }
  h->recorded.SignalAll();
}

// A delivery: recorded; with `retain`, the probe keeps a hold on `data`.
bool Deliver(qvh_harness* h, Probe& probe, Received received, void* data, uint32_t length) {
  // Depends on the pointer alone: a non-null buffer of length 0 is held too, though its record has
  // no bytes.
  const bool hold = probe.config.retain && data != nullptr;
  if (hold) received.heldBuffer = data;
  received.view.held = hold;
  Record(h, probe, std::move(received), data, length);
  return hold;
}

int32_t PostRelease(Probe& probe, void* buffer) {
  if (probe.post == nullptr) return POST_NOT_ADMITTED;
  EventRecord event;
  EventReply reply;
  QV_PRESET(&event, EventRecord, 1);
  QV_PRESET(&reply, EventReply, 1);
  event.sender = probe.config.id;
  event.flags = EVENT_RELEASE;
  event.data = buffer;
  probe.post(&event, &reply);
  return reply.result;
}

// Takes record i's hold for a release; null when it holds nothing.
void* TakeHold(qvh_harness* h, Probe& probe, size_t i) {
  MutexLock lock(&h->recordMutex);
  if (i >= probe.received.size()) return nullptr;
  Received& r = probe.received[i];
  // Taking and clearing the pointer under one lock makes a hold good for a single release. If the
  // test's thread and Close both try record 3, one gets the buffer and the other gets null.
  void* buffer = std::exchange(r.heldBuffer, nullptr);
  r.view.held = 0;
  return buffer;
}

size_t ReleaseAll(qvh_harness* h, Probe& probe) {
  size_t released = 0;
  size_t count;
  {
    MutexLock lock(&h->recordMutex);
    // The count is fixed here, so records added during the loop are not visited. The lock is taken
    // again for each record, because PostRelease has to run without it.
    count = probe.received.size();
  }
  for (size_t i = 0; i < count; ++i) {
    if (void* buffer = TakeHold(h, probe, i)) {
      PostRelease(probe, buffer);
      ++released;
    }
  }
  return released;
}

}  // namespace
}  // namespace qvh

using qvh::Probe;
using qvh::Received;

// Several copies of one module are loaded at once, so each is told apart by its file name: dladdr
// turns an address inside the copy into its path, and the part after the last slash is compared. A
// path ending in plugins/qvh-probe-1.so finds the probe numbered 1. Without a match the status
// stays -1 and the handle is null. The handle is a plain pointer; the harness keeps ownership.
extern "C" void* qvh__probe_load(const void* self, void* request, void* reply, int32_t* status) {
  *status = -1;
  qvh_harness* h = qvh::current.load();
  Dl_info info;
  if (h == nullptr || dladdr(self, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  const char* slash = std::strrchr(info.dli_fname, '/');
  const std::string name = slash ? slash + 1 : info.dli_fname;
  for (auto& probe : h->probes) {
    if (probe->fileName != name) continue;
    const auto* params = static_cast<const LoadParams*>(request);
    auto* module = static_cast<ModuleInfo*>(reply);
    probe->post = params->hostCallback;
    module->id = probe->config.id;
    std::memcpy(module->masks, probe->config.masks, sizeof module->masks);
    module->acceptWrite = probe->config.accept_write ? 1 : 0;
    module->useReadThreads = probe->config.use_read_threads ? 1 : 0;
    *status = 0;
    return probe.get();
  }
  return nullptr;
}

// A null handle, as a failed load leaves it, or a missing harness gives 0 and records nothing. The
// reply is written only to set retain, when the probe has kept the buffer.
extern "C" int32_t qvh__probe_entry(void* handle, int code, void* request, void* reply) {
  qvh_harness* h = qvh::current.load();
  auto* probe = static_cast<Probe*>(handle);
  if (h == nullptr || probe == nullptr) return 0;
  Received received;
  switch (code) {
    case ENTRY_WRITE: {
      const EventBody& event = static_cast<const WriteRequest*>(request)->event;
      received.view.via = QVH_VIA_WRITE;
      received.view.flags = event.flags;
      received.view.type = event.type;
      received.view.sender = event.sender;
      received.view.stream_key = event.streamKey;
      if (qvh::Deliver(h, *probe, std::move(received), event.data, event.length))
        static_cast<WriteReply*>(reply)->retain = 1;
      return 0;
    }
    case ENTRY_IOCTL: {
      const auto* ioctl = static_cast<const IoctlRequest*>(request);
      // Other commands, and both broadcasts when the probe isn't configured for them, return
      // before anything is recorded, so they never add to the received count.
      if (!probe->config.broadcasts ||
          (ioctl->command != IOCTL_BROADCAST_OTHERS && ioctl->command != IOCTL_BROADCAST_ALL))
        return 0;
      // The command number itself is stored, which lets the test tell the two broadcasts apart.
      received.view.via = static_cast<int>(ioctl->command);
      if (qvh::Deliver(h, *probe, std::move(received), ioctl->input.data, ioctl->input.length))
        static_cast<IoctlReply*>(reply)->retain = 1;
      return 0;
    }
    case ENTRY_READ: {
      // The scheduler's start-up call (key 0) carries nothing to record.
      const auto* read = static_cast<const ReadRequest*>(request);
      if (read->streamKey == 0) return 0;
      received.view.via = QVH_VIA_READ;
      received.view.stream_key = read->streamKey;
      qvh::Record(h, *probe, std::move(received), read->data, read->length);
      return 0;
    }
    case ENTRY_CLOSE:
      // A well-behaved module gives its holds back at Close.
      qvh::ReleaseAll(h, *probe);
      return 0;
    default:
      return 0;
  }
}

extern "C" {

// Returns 1 once the probe has at least `count` records, at once when `count` is 0, and 0 on
// timeout or for an unknown probe. The deadline is absolute because all probes share one
// condition: a record for another probe wakes this wait but doesn't lengthen it. The count is
// checked again after a timeout, so a record that arrived just then still counts.
int qvh_wait_received(qvh_harness* h, int probe, size_t count, int timeout_ms) {
  Probe* p = qvh::ProbeAt(h, probe);
  if (p == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&h->recordMutex);
  while (p->received.size() < count)
    if (!h->recorded.WaitUntil(deadline) && p->received.size() < count) return 0;
  return 1;
}

size_t qvh_received_count(qvh_harness* h, int probe) {
  Probe* p = qvh::ProbeAt(h, probe);
  if (p == nullptr) return 0;
  MutexLock lock(&h->recordMutex);
  return p->received.size();
}

// Copies the view, not the payload: `data` points into the record's own bytes, and `held` is the
// state at this moment, unchanged in the copy by a later release.
int qvh_received_at(qvh_harness* h, int probe, size_t index, qvh_received* out) {
  Probe* p = qvh::ProbeAt(h, probe);
  if (p == nullptr || out == nullptr) return 0;
  MutexLock lock(&h->recordMutex);
  if (index >= p->received.size()) return 0;
  *out = p->received[index].view;
  return 1;
}

// Gives -2 without posting for an unknown probe, or an index that holds nothing, including one
// already released. Otherwise the result is the post's own.
int32_t qvh_probe_release(qvh_harness* h, int probe, size_t index) {
  Probe* p = qvh::ProbeAt(h, probe);
  if (p == nullptr) return -2;
  void* buffer = qvh::TakeHold(h, *p, index);
  if (buffer == nullptr) return -2;
  return qvh::PostRelease(*p, buffer);
}

size_t qvh_probe_release_all(qvh_harness* h, int probe) {
  Probe* p = qvh::ProbeAt(h, probe);
  return p == nullptr ? 0 : qvh::ReleaseAll(h, *p);
}

}  // extern "C"
