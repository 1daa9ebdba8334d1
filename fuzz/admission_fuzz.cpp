// Fuzz target: sequences of posted events against a started core.
//
// One core runs for the whole fuzzing session, with three small modules that
// subscribe to everything, retain some payloads, release some from inside
// Write and open paced read streams. Each input is a sequence of operations
// (ordinary posts with fuzzed flags, types, senders, stream keys, announce
// bytes and payload lengths; stream openings and cancellations; releases of
// retained payloads; failures of the next payload copies; throttling on and
// off). Payload pointers are real buffers or pointers the core handed out:
// modules are trusted code.
//
// After each input the target drains the bus: it releases everything the
// modules retained, waits for their Read calls, sends a fence event through
// the queue and waits until every payload copy is freed. It aborts when a
// verdict is not one of the result codes, when a copy outlives the drain, or
// when a copy is left after Stop at exit.
#include <dlfcn.h>
#include <unistd.h>
#include <wx/init.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bus/host_callback.h"
#include "bus/payload_memory.h"
#include "core/core.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/core_test_access.h"

namespace {

constexpr uint32_t FENCE_SENDER = 0x7F000001u;
constexpr int MODULES = 3;
const char* const MODULE_NAMES[MODULES] = {"fuzz_sink.so", "fuzz_releaser.so", "fuzz_reader.so"};

struct ModuleHooks {
  int (*releaseAll)() = nullptr;
  uint64_t (*fenceSeen)() = nullptr;
  int (*readsRunning)() = nullptr;
};

Core* core = nullptr;
ModuleHooks hooks[MODULES];
uint64_t fenceNumber = 0;
std::atomic<int> failNextCopies{0};

bool FailCopy(size_t) {
  int left = failNextCopies.load();
  while (left > 0) {
    if (failNextCopies.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void Fail(const char* what) {
  std::fprintf(stderr, "admission_fuzz: %s\n", what);
  std::abort();
}

int32_t Post(EventRecord& event) {
  EventReply reply = {{sizeof(EventReply), 1}, 12345};
  host::HostCallback(&event, &reply);
  switch (reply.result) {
    case POST_ACCEPTED:
    case POST_STREAM_REFUSED:
    case POST_NOT_ADMITTED:
    case POST_ADMISSION_LAPSED:
    case POST_THROTTLED:
    case POST_NO_MEMORY:
      return reply.result;
    default:
      Fail("verdict is not a result code");
  }
  return 0;
}

int ReleaseAll() {
  int released = 0;
  for (auto& h : hooks) released += h.releaseAll();
  return released;
}

// Waits for pred, releasing what modules retain meanwhile (a paced Read post
// waits for a retained payload); aborts after a bound no healthy bus needs.
template <typename Pred>
void DrainUntil(Pred pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    ReleaseAll();
    if (std::chrono::steady_clock::now() > deadline) Fail(what);
    std::this_thread::yield();
  }
}

void Drain() {
  failNextCopies.store(0);
  CoreTestAccess::SetThrottling(*core, false);
  DrainUntil([] { return hooks[2].readsRunning() == 0; }, "a Read call never ended");
  // The fence travels behind everything queued so far; once the sink has seen
  // it, only retained copies can still be live.
  ++fenceNumber;
  EventRecord fence;
  std::memset(&fence, 0, sizeof fence);
  fence.header = {sizeof(EventRecord), 1};
  fence.sender = FENCE_SENDER;
  fence.flags = EVENT_SELECT_7;
  fence.data = &fenceNumber;
  fence.length = sizeof fenceNumber;
  if (Post(fence) != POST_ACCEPTED) Fail("fence refused");
  DrainUntil([] { return hooks[0].fenceSeen() == fenceNumber; }, "fence never delivered");
  DrainUntil([] { return LivePayloadCopies() == 0; }, "payload copies outlived the drain");
  if (CoreTestAccess::HeldBuffers(*core) != 0) Fail("holds left on freed payloads");
}

void StopAtExit() {
  if (core == nullptr) return;
  core->Stop();
  if (LivePayloadCopies() != 0) Fail("payload copies left after Stop");
  if (CoreTestAccess::RegisteredWaiters(*core) != 0) Fail("threads left in the wait table");
  std::fprintf(stderr, "admission_fuzz: core stopped, no payload copy left\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer framework;
  if (!framework.IsOk()) Fail("wxWidgets did not initialise");
  // The core works in its executable's directory; that is a private one here.
  static fuzz::ExecutableDir dir;
  for (const char* name : MODULE_NAMES)
    dir.AddModule(std::string(QV_FUZZ_MODULE_DIR "/") + name, name);
  if (chdir(dir.path().c_str()) != 0) Fail("chdir");

  SetPayloadFailureHook(FailCopy);
  core = new Core(dir.ExecutablePath());
  core->Start();
  for (int i = 0; i < MODULES; ++i) {
    void* handle =
        dlopen((dir.path() + "/plugins/" + MODULE_NAMES[i]).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) Fail("module not loaded");
    hooks[i].releaseAll = reinterpret_cast<int (*)()>(dlsym(handle, "fuzz_release_all"));
    hooks[i].fenceSeen = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "fuzz_fence_seen"));
    hooks[i].readsRunning = reinterpret_cast<int (*)()>(dlsym(handle, "fuzz_reads_running"));
    dlclose(handle);  // the core keeps its own reference
  }
  std::atexit(StopAtExit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static unsigned char payload[1024];
  static const uint32_t SENDERS[] = {0x101, 0x102, 0x103, 0x42, CORE_ID, 0x80000001u};

  for (int op = 0; op < 64 && !in.empty(); ++op) {
    EventRecord event;
    std::memset(&event, 0, sizeof event);
    event.header = {sizeof(EventRecord), 1};
    const uint8_t what = in.Byte();
    switch (what % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {  // an ordinary event
        const uint8_t choice = in.Byte();
        event.sender = choice < 240 ? SENDERS[choice % 6] : in.Word() | 1u;
        event.flags = in.Half() & ~EVENT_RELEASE;
        if (what & 0x80) event.flags |= EVENT_SELECT_0;
        event.type = in.Word();
        if (what & 0x40) event.type |= 0x01000000u;
        event.streamKey = (what & 0x20) ? in.Byte() & 7u : 0;
        event.details[EVENT_ANNOUNCE_INDEX] = (what & 0x10) ? 1 : in.Byte();
        event.length = in.Half() % sizeof payload;
        in.Fill(payload, event.length);
        if (!(what & 0x08)) event.data = payload;
        Post(event);
        break;
      }
      case 4:  // every module releases what it retained
        ReleaseAll();
        break;
      case 5:  // a stream opening, with a request payload for the Read calls
        event.flags = in.Half();
        event.type = in.Word();
        event.streamKey = in.Byte() & 7u;
        event.length = in.Byte();
        in.Fill(payload, event.length);
        event.data = payload;
        if (event.flags == EVENT_RELEASE || event.flags == EVENT_CANCEL_STREAM) event.flags = 1;
        Post(event);
        break;
      case 6:  // a cancellation, or a release of something no one holds
        if (what & 0x80) {
          event.flags = EVENT_RELEASE;
          event.sender = SENDERS[in.Byte() % 6];
          event.data = (what & 0x40) ? payload : nullptr;
        } else {
          event.flags = EVENT_CANCEL_STREAM;
          event.streamKey = in.Byte() & 7u;
        }
        Post(event);
        break;
      case 7:  // allocation failures, throttling
        if (what & 0x80)
          CoreTestAccess::SetThrottling(*core, (what & 0x40) != 0);
        else
          failNextCopies.store(in.Byte() % 4);
        break;
    }
  }
  Drain();
  return 0;
}
