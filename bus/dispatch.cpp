// Dispatch: the event handler thread empties the queue.
//
// One thread sleeps on wakeTrigger. Each pass claims the records queued so
// far in one round of queueMutex, takes them from the front of eventQueue
// without the lock, and delivers each with no lock held: Write to the modules
// whose masks select it, IOCTL 2 or 3 for broadcasts. The dispatcher holds the
// payload (CORE_ID) for the whole of an event's delivery and every receiver
// holds it for its call; a receiver that answers `retain` keeps its hold until
// it posts a release. Whoever gives up the last hold frees the copy. The
// module table is read without a lock: it does not change while this thread
// runs.
#include <chrono>
#include <cstring>

#include "bus/matching.h"
#include "core/call_word.h"
#include "core/core.h"

namespace {

// How long the dispatcher watches for the next post after emptying the queue
// before it sleeps. Under a stream of events the next one usually arrives
// within this time, and catching it awake saves a sleep and a wake-up per
// event; an idle core pays it once per burst. The watch halves each time it
// was in vain and the sleep that followed was long too (posts come slower
// than the watch could catch), and is back in full as soon as posts come
// quickly again.
constexpr std::chrono::nanoseconds kIdlePoll = std::chrono::microseconds(50);

// How many records, or payload bytes, the dispatcher takes from a claim
// before it settles them with the queue's counts (see DispatchEvents).
constexpr size_t kSettleEvents = 256;
constexpr uint64_t kSettleBytes = 4u << 20;

// The dispatcher's marks of its delivery calls: its own call word, and the
// watch tick as it last read it. The tick read after one call serves as the
// tick before the next (only core code runs between them), and it is read
// afresh for each event.
struct CallMarks {
  std::atomic<uint64_t>& word;
  uint64_t tick;
};

// One delivery call, marked in the dispatcher's call word for the call watch
// and the crash report, and counted in the module's delivery statistics.
template <class Call>
inline void CallModule(CallMarks& marks, ModuleRecord& module, uint32_t entry, Call call) {
  const uint64_t before = marks.tick;
  marks.word.store(module.callWord | ((before << 20) + entry + 1), std::memory_order_relaxed);
  call();
  marks.word.store(0, std::memory_order_relaxed);
  marks.tick = call_word::Tick();
  module.stats.Count(before, marks.tick);
}

void DeliverWrite(CallMarks& marks, PayloadTable& holds, ModuleRecord& module,
                  const EventRecord& record) {
  WriteRequest request;
  std::memset(&request, 0, sizeof request);
  request.header = {sizeof(WriteRequest), 1};
  request.threaded = 0;
  std::memcpy(&request.event, &record.length, sizeof(EventBody));
  WriteReply reply;
  std::memset(&reply, 0, sizeof reply);
  reply.header = {sizeof(WriteReply), 1};

  holds.EnterCall(module.info.id);
  CallModule(marks, module, ENTRY_WRITE, [&] { module.write(&request, &reply); });
  holds.LeaveCall(module.info.id, reply.retain != 0);
}

void DeliverIoctl(CallMarks& marks, PayloadTable& holds, ModuleRecord& module,
                  const EventRecord& record, uint32_t command) {
  IoctlRequest request;
  std::memset(&request, 0, sizeof request);
  request.header = {sizeof(IoctlRequest), 1};
  request.command = command;
  request.input.header = {sizeof(IoctlData), 1};
  request.input.length = record.length;
  request.input.data = record.data;
  IoctlReply reply;
  std::memset(&reply, 0, sizeof reply);
  reply.header = {sizeof(IoctlReply), 1};
  reply.command = command;
  reply.output = {sizeof(RecordHeader), 1};

  holds.EnterCall(module.info.id);
  CallModule(marks, module, ENTRY_IOCTL, [&] { module.ioctl(&request, &reply); });
  holds.LeaveCall(module.info.id, reply.retain != 0);
}

}  // namespace

void EventHandlerThread::Execute() {
  // wakeTrigger is set before this thread starts and cleared only after it
  // has ended. Stop closes admission, signals the thread and then the
  // trigger, so the last pass delivers whatever is queued when the stop
  // arrives (within the stop's time for it), even when the stop comes before
  // this thread's first wait.
  //
  // Lifetime: started by Start, joined by Stop; it touches the queue, the
  // payload table and the modules' Write and IOCTL entry points, nothing
  // after its last pass.
  Trigger* trigger = core->wakeTrigger.load();
  core->dispatcherWord.store(&call_word::ThisThread());
  std::chrono::nanoseconds poll = kIdlePoll;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    if (trigger->Wait(poll) || std::chrono::steady_clock::now() - start < poll + kIdlePoll) {
      poll = kIdlePoll;
    } else {
      poll /= 2;
    }
    core->DispatchEvents();
    if (Signalled()) break;
  }
  core->dispatcherWord.store(nullptr);
}

void Core::DispatchEvents() {
  // Records are claimed in batches: one round of queueMutex hands over
  // everything queued so far, and they are taken one by one without the
  // lock. The records and bytes taken are settled in the same round, so
  // that queuedBytes and the queue's count stay at or above what is really
  // queued (the bound refuses early, never late), and at least every
  // kSettleEvents records or kSettleBytes of payload, so that a long batch
  // does not keep posters refused while it drains.
  CallMarks marks{call_word::ThisThread(), 0};
  size_t claimed = 0;
  size_t taken = 0;
  uint64_t takenBytes = 0;
  for (;;) {
    if (claimed == 0 || taken >= kSettleEvents || takenBytes >= kSettleBytes) {
      MutexLock lock(&queueMutex);
      if (eventQueue.size() > queueHighWater) queueHighWater = eventQueue.size();
      queuedBytes -= takenBytes;
      taken = 0;
      takenBytes = 0;
      claimed = eventQueue.Claim();
      if (claimed == 0) return;
    }
    // During the last pass of a stop, give up once its time is out; Stop
    // discards what is left, the rest of this claim included.
    const int64_t deadline = lastPassDeadline.load(std::memory_order_relaxed);
    if (deadline != 0 &&
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                .count() > deadline) {
      MutexLock lock(&queueMutex);
      if (eventQueue.size() > queueHighWater) queueHighWater = eventQueue.size();
      queuedBytes -= takenBytes;
      eventQueue.EndClaim();
      return;
    }
    EventRecord record;
    TakeClaimed(record);
    --claimed;
    ++taken;
    takenBytes += record.length;

    const uint32_t key = DispatchKey(record.type);
    const uint32_t flags = record.flags;
    // No module has seen the payload yet, so nothing can free it before
    // this hold is taken.
    payloadTable.BeginDispatch(record.data, record.length);
    marks.tick = call_word::Tick();
    for (size_t i = 0; i < modules.size(); ++i) {
      ModuleRecord& module = modules[i];
      if (!module.library) continue;
      if ((flags & EVENT_BROADCAST_OTHERS) && module.info.id != record.sender) {
        if (module.ioctl != nullptr)
          DeliverIoctl(marks, payloadTable, module, record, IOCTL_BROADCAST_OTHERS);
      } else if (flags & EVENT_BROADCAST_ALL) {
        if (module.ioctl != nullptr)
          DeliverIoctl(marks, payloadTable, module, record, IOCTL_BROADCAST_ALL);
      } else if (module.info.acceptWrite && module.write != nullptr &&
                 MasksMatch(module.info, flags, key)) {
        DeliverWrite(marks, payloadTable, module, record);
      }
    }
    if (payloadTable.EndDispatch()) FreePayload(record.data, record.length);
  }
}
