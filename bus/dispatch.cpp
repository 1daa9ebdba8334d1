// Dispatch: the event handler thread empties the queue.
//
// One thread sleeps on wakeTrigger. Each pass takes the events queued so far
// from the posting threads' lanes in ticket order (bus/hand_off.h, no lock)
// and delivers each with no lock held: Write to the modules
// whose masks select it, IOCTL 2 or 3 for broadcasts. The dispatcher holds the
// payload (CORE_ID) for the whole of an event's delivery and every receiver
// holds it for its call; a receiver that answers `retain` keeps its hold until
// it posts a release. Whoever gives up the last hold frees the copy. The
// module table is read without a lock: it does not change while this thread
// runs.
#include <chrono>
#include <cstring>
#include <new>

#include "bus/bus.h"
#include "bus/call_word.h"
#include "bus/matching.h"

namespace {

// How long the dispatcher watches for the next post after emptying the queue
// before it sleeps. Under a stream of events the next one usually arrives
// within this time, and catching it awake saves a sleep and a wake-up per
// event; an idle core pays it once per burst. The watch halves each time it
// was in vain and the sleep that followed was long too (posts come slower
// than the watch could catch), and is back in full as soon as posts come
// quickly again.
constexpr std::chrono::nanoseconds IDLE_POLL = std::chrono::microseconds(50);

// How many events, or payload bytes, the dispatcher takes before it gives
// them back to the queue's bound (see DispatchEvents).
constexpr size_t SETTLE_EVENTS = 256;
constexpr uint64_t SETTLE_BYTES = 4u << 20;

// The dispatcher's marks of its delivery calls: the watch tick as it last
// read it, and shifted into its place in the call word. The tick read after
// one call serves as the tick before the next (only core code runs between
// them), and it is read afresh for each event.
// They also keep the last call made, which a stop names when its last pass
// runs out of time.
struct CallMarks {
  uint64_t tick = 0;
  uint64_t tickBits = 0;
  const BusModule* last = nullptr;
  uint32_t lastEntry = 0;
  void Read() {
    tick = call_word::Tick();
    tickBits = tick << call_word::TICK_SHIFT;
  }
};

// One delivery call. The receiver's hold on the payload is also the call's
// mark for the call watch and the crash report (bus/payload_table.h); the
// call is counted in the module's delivery statistics, and timed when the
// tick moved during it. `call` returns the receiver's retain.
//
// This runs once per receiver per event, tens of millions of times a second
// with small payloads: the tick is kept shifted, and the rare paths (a tick
// that moved, a retain) are laid out of the way (bench/notes.md).
template <class Call>
inline void CallModule(CallMarks& marks, PayloadTable& holds, BusModule& module, uint32_t entry,
                       Call call) {
  holds.EnterCall(module.callWord | (marks.tickBits + entry + 1));
  marks.last = &module;
  marks.lastEntry = entry;
  const bool retain = call();
  holds.LeaveCall(module.info.id, retain);
  module.stats.Count();
  const uint64_t before = marks.tick;
  if (call_word::Tick() != before) [[unlikely]] {
    marks.Read();
    module.stats.Time(before, marks.tick);
  }
}

// Both deliveries are inlined into the dispatch loop: the compiler would
// otherwise call the IOCTL delivery out of line (bench/notes.md).
[[gnu::always_inline]] inline void DeliverWrite(CallMarks& marks, PayloadTable& holds,
                                                BusModule& module, const EventBody& record) {
  WriteRequest request;
  std::memset(&request, 0, sizeof request);
  request.header = {sizeof(WriteRequest), 1};
  request.threaded = 0;
  request.event = record;
  WriteReply reply;
  std::memset(&reply, 0, sizeof reply);
  reply.header = {sizeof(WriteReply), 1};

  CallModule(marks, holds, module, ENTRY_WRITE, [&] {
    module.write(&request, &reply);
    return reply.retain != 0;
  });
}

[[gnu::always_inline]] inline void DeliverIoctl(CallMarks& marks, PayloadTable& holds,
                                                BusModule& module, const EventBody& record,
                                                uint32_t command) {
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

  CallModule(marks, holds, module, ENTRY_IOCTL, [&] {
    module.ioctl(&request, &reply);
    return reply.retain != 0;
  });
}

// Waits until an event is queued or the trigger is signalled, watching for
// up to `watch` before it sleeps. True when the work came during the watch.
bool WaitForWork(HandOff& handOff, Trigger& trigger, std::chrono::nanoseconds watch) {
  if (trigger.Watch(watch, [&] { return handOff.Pending(); })) return true;
  // A poster that publishes after the mark signals the trigger; one that
  // published before it is seen by the look after it.
  handOff.SetSleeping(true);
  if (!handOff.Pending()) trigger.Wait();
  handOff.SetSleeping(false);
  return false;
}

}  // namespace

void Bus::RunDispatcher(const Thread& thread) {
  // wakeTrigger is set before this thread starts and cleared only after it
  // has ended. Stop closes admission, signals the thread and then the
  // trigger, so the last pass delivers whatever is queued when the stop
  // arrives (within the stop's time for it), even when the stop comes before
  // this thread's first wait. It touches the queue, the payload table and
  // the modules' Write and IOCTL entry points, nothing after its last pass.
  Trigger* trigger = wakeTrigger.load();
  // Modules that post from inside Write and IOCTL during the last pass are
  // answered: their posts are still queued and delivered.
  handOff.BecomeConsumer();
  // Calls are marked in the payload table's call hold, which outlives this
  // thread, rather than in the thread's own word: the stop's watch may read
  // the word after the thread has ended.
  std::atomic<uint64_t>& word = payloadTable.CallWord();
  word.store(0, std::memory_order_relaxed);
  call_word::MarkIn(&word);
  dispatcherWord.store(&word);
  std::chrono::nanoseconds poll = IDLE_POLL;
  uint32_t lastLength = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    // After a large payload the watch may be left out (bus/watch_budget.h);
    // the halving below then goes on as if it had been in vain.
    const std::chrono::nanoseconds watch =
        watchBudget.Watch(lastLength, start) ? poll : std::chrono::nanoseconds(0);
    if (WaitForWork(handOff, *trigger, watch) ||
        std::chrono::steady_clock::now() - start < watch + IDLE_POLL) {
      poll = IDLE_POLL;
    } else {
      poll /= 2;
    }
    // Read before the pass: a stop that is seen here closed admission before
    // it signalled, so this pass delivers up to the last ticket the close let
    // in. Seen only after a pass, it could have come just after the pass had
    // found the queue empty, with events posted before the close still to go.
    const bool last = thread.Signalled();
    if (const uint32_t length = DispatchEvents(); length != NO_EVENT) lastLength = length;
    if (last) break;
  }
  dispatcherWord.store(nullptr);
  call_word::MarkIn(nullptr);
}

uint32_t Bus::DispatchEvents() {
  uint32_t lastLength = NO_EVENT;
  // Events are taken one by one in ticket order. The events and bytes taken
  // are given back to the bound when the queue runs dry, and at least every
  // SETTLE_EVENTS events or SETTLE_BYTES of payload, so that a long backlog
  // does not keep posters refused while it drains.
  CallMarks marks;
  // The table does not change while the dispatcher runs: where its modules
  // are is read once a pass, not again for every event and module.
  BusModule* const* const receivers = modules.data();
  const size_t receiverCount = modules.size();
  size_t taken = 0;
  uint64_t takenBytes = 0;
  QueuedEvent event;
  for (;;) {
    if (taken >= SETTLE_EVENTS || takenBytes >= SETTLE_BYTES) {
      handOff.Settle();
      taken = 0;
      takenBytes = 0;
    }
    // During the last pass of a stop, give up once its time is out; Stop
    // discards what is left.
    const int64_t deadline = lastPassDeadline.load(std::memory_order_relaxed);
    if (deadline != 0 && call_word::NowNs() > deadline) {
      if (marks.last != nullptr) {
        try {
          lastPassCut = wxString::Format("plugin %s entry %s", marks.last->fileName,
                                         call_word::EntryName(marks.lastEntry));
        } catch (const std::bad_alloc&) {
          // The warning goes out without the name.
        }
      }
      break;
    }
    if (!handOff.Take(event)) break;
    const EventBody& record = event.body;
    ++taken;
    takenBytes += record.length;
    lastLength = record.length;
    if (lastLength >= WatchBudget::LARGE_PAYLOAD) watchBudget.SawLarge(handOff.LastLane());

    const uint32_t key = DispatchKey(record.type);
    const uint32_t flags = record.flags;
    // No module has seen the payload yet, so nothing can free it before
    // this hold is taken.
    payloadTable.BeginDispatch(record.data, record.length);
    marks.Read();
    for (size_t i = 0; i < receiverCount; ++i) {
      BusModule& module = *receivers[i];
      if (!module.loaded) continue;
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
  handOff.Settle();
  return lastLength;
}
