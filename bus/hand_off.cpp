// The hand-off: posting threads' lanes, merged by ticket (bus/hand_off.h).
#include "bus/hand_off.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "support/cpu_relax.h"
#include "support/per_thread.h"

namespace {

using Refs = PerThread<HandOff::LaneRef>;

// The hand-off whose dispatcher runs on this thread, if any.
thread_local const HandOff* consumerOf = nullptr;

}  // namespace

void HandOff::LaneRef::Retire() {
  // The thread ends: its lane gets no more events and goes once it is empty.
  HandOff* handOff = owner.load(std::memory_order_relaxed);
  if (handOff == nullptr) return;
  lane->abandoned.store(true, std::memory_order_release);
  handOff->abandonedLanes.fetch_add(1, std::memory_order_release);
  owner.store(nullptr, std::memory_order_relaxed);
  lane = nullptr;
}

HandOff::HandOff() {
  MutexLock lock(&lanesMutex);
  pool.reserve(POOLED_LANES);
  lanes.push_back(&shared);
  lanesVersion.store(1, std::memory_order_release);
}

HandOff::~HandOff() {
  {
    std::lock_guard<std::mutex> refs(Refs::Lock());
    Forget();
  }
  MutexLock lock(&lanesMutex);
  FreeLanes();
}

void HandOff::FreeLanes() {
  for (Lane* lane : lanes)
    if (lane != &shared) delete lane;
  for (Lane* lane : pool) delete lane;
  pool.clear();
  lanes.assign(1, &shared);
}

void HandOff::Forget() {
  Refs::ForEach([this](LaneRef& ref) {
    if (ref.owner.load(std::memory_order_relaxed) != this) return;
    ref.owner.store(nullptr, std::memory_order_relaxed);
    ref.lane = nullptr;
  });
}

HandOff::Lane* HandOff::MyLane() {
  LaneRef& ref = Refs::Storage();
  if (ref.owner.load(std::memory_order_relaxed) == this) [[likely]]
    return ref.lane;
  return Attach();
}

HandOff::Lane* HandOff::Attach() {
  LaneRef* ref = Refs::Mine();
  if (ref == nullptr) return nullptr;  // the thread is ending
  Lane* lane = nullptr;
  {
    // A pooled lane is empty, and its last producer's writes reached this
    // thread through the dispatcher and this lock: the new producer goes on
    // where the old one stopped.
    MutexLock lock(&lanesMutex);
    if (!pool.empty()) {
      lane = pool.back();
      pool.pop_back();
      lane->abandoned.store(false, std::memory_order_relaxed);
    }
  }
  if (lane == nullptr) lane = new (std::nothrow) Lane;
  if (lane == nullptr) return nullptr;
  std::lock_guard<std::mutex> refs(Refs::Lock());
  {
    MutexLock lock(&lanesMutex);
    try {
      lanes.push_back(lane);
    } catch (const std::bad_alloc&) {
      delete lane;
      return nullptr;
    }
    lanesVersion.fetch_add(1, std::memory_order_release);
  }
  // A thread that posted to another hand-off before leaves its lane there.
  if (HandOff* old = ref->owner.load(std::memory_order_relaxed)) {
    ref->lane->abandoned.store(true, std::memory_order_release);
    old->abandonedLanes.fetch_add(1, std::memory_order_release);
  }
  ref->lane = lane;
  ref->owner.store(this, std::memory_order_relaxed);
  return lane;
}

HandOff::PushResult HandOff::Push(const EventRecord& record, bool bounded) {
  if (Lane* lane = MyLane()) [[likely]]
    return PushOn(lane, record, bounded);
  // Without a lane of its own: the shared one, one producer at a time, the
  // ticket taken under the lock so that the lane stays in ticket order.
  MutexLock lock(&sharedMutex);
  return PushOn(&shared, record, bounded);
}

HandOff::PushResult HandOff::PushOn(Lane* lane, const EventRecord& record, bool bounded) {
  // Everything that can refuse the post comes before the ticket, so that a
  // refused post leaves nothing in the lane for the dispatcher to skip.
  const uint64_t seen = tickets.load();
  if (seen & (CLOSED_BIT | STOPPING_BIT)) [[unlikely]] {
    if ((seen & CLOSED_BIT) || consumerOf != this) return {Verdict::CLOSED, false};
  }
  if (bounded) {
    // The dispatcher may have taken events posted since the look, so the
    // count it published can be ahead of the one seen.
    const uint64_t issued = seen & TICKET_BITS;
    const uint64_t settled = consumed.load(std::memory_order_relaxed);
    if (issued > settled && issued - settled >= limits.events) return {Verdict::FULL, false};
  }
  if (!lane->Reserve()) return {Verdict::NO_MEMORY, false};
  const uint64_t length = record.length;
  if (length != 0) {
    const uint64_t before = bytes.fetch_add(length, std::memory_order_relaxed);
    if (bounded && before + length > limits.payloadBytes) {
      bytes.fetch_sub(length, std::memory_order_relaxed);
      return {Verdict::FULL, false};
    }
  }
  const uint64_t ticket = tickets.fetch_add(1);
  if (ticket & (CLOSED_BIT | STOPPING_BIT)) [[unlikely]] {
    // The stop began between the look above and the ticket. Past a close
    // the ticket lies beyond the last one anybody waits for; past the
    // stop's beginning the dispatcher's last pass may already have ended,
    // so the place is left empty: at most one per posting thread, since its
    // next post sees the stop in the look.
    if ((ticket & CLOSED_BIT) || consumerOf != this) {
      if (length != 0) bytes.fetch_sub(length, std::memory_order_relaxed);
      if ((ticket & CLOSED_BIT) == 0) lane->PublishHole(ticket & TICKET_BITS);
      return {Verdict::CLOSED, false};
    }
  }
  lane->Publish(ticket & TICKET_BITS, record);
  return {Verdict::QUEUED, sleeping.load()};
}

uint64_t HandOff::Outstanding() const {
  const uint64_t word = tickets.load();
  if ((word & CLOSED_BIT) == 0) return word & TICKET_BITS;
  // Closed: the count at the close, stored right after the bit was set.
  uint64_t at = closeAt.load(std::memory_order_acquire);
  while (at == NOT_CLOSED) {
    CpuRelax();
    at = closeAt.load(std::memory_order_acquire);
  }
  return at;
}

void HandOff::RefreshLanes() {
  const uint64_t version = lanesVersion.load(std::memory_order_acquire);
  if (version == scanVersion) return;
  MutexLock lock(&lanesMutex);
  try {
    scan = lanes;
  } catch (const std::bad_alloc&) {
    return;  // the lanes known so far; tried again on the next look
  }
  scanVersion = version;
  if (std::find(scan.begin(), scan.end(), last) == scan.end()) last = nullptr;
}

HandOff::Lane* HandOff::Find(const QueuedEvent*& head) {
  if (last != nullptr) {
    head = last->Head();
    if (head != nullptr && (head->ticket & ~HOLE_TICKET) == next) return last;
  }
  for (Lane* lane : scan) {
    head = lane->Head();
    if (head != nullptr && (head->ticket & ~HOLE_TICKET) == next) return lane;
  }
  return nullptr;
}

bool HandOff::Take(QueuedEvent& event) {
  for (;;) {
    if (next == knownEnd) {
      knownEnd = Outstanding();
      if (next == knownEnd) return false;
    }
    const QueuedEvent* head = nullptr;
    Lane* lane = Find(head);
    // The ticket is taken: its event is on its way, from a poster between
    // its ticket and its publish, or in a lane registered since the last look.
    for (unsigned spins = 0; lane == nullptr; ++spins) {
      RefreshLanes();
      if (spins < 256) {
        CpuRelax();
      } else {
        std::this_thread::yield();  // the poster may have lost its processor
      }
      lane = Find(head);
    }
    last = lane;
    // Single writer: plain loads and stores, on the line next lives on.
    taken.store(++next, std::memory_order_relaxed);
    if ((head->ticket & HOLE_TICKET) == 0) [[likely]] {
      event = *head;
      lane->Pop();
      takenBytes.store(takenBytes.load(std::memory_order_relaxed) + event.body.length,
                       std::memory_order_relaxed);
      return true;
    }
    lane->Pop();
  }
}

void HandOff::BecomeConsumer() { consumerOf = this; }

void HandOff::Settle() {
  const uint64_t delivered = takenBytes.load(std::memory_order_relaxed);
  const uint64_t queued = Outstanding() - consumed.load(std::memory_order_relaxed);
  // Between Settles the count only grows, so its peak is what is queued now.
  if (queued > highWater.load(std::memory_order_relaxed))
    highWater.store(queued, std::memory_order_relaxed);
  consumed.store(next, std::memory_order_release);
  if (delivered != 0) {
    takenBytes.store(0, std::memory_order_relaxed);
    bytes.fetch_sub(delivered, std::memory_order_relaxed);
  }
  // Lanes of ended threads go as soon as they are empty: each holds a block
  // or two, and short-lived posting threads (call threads) come and go.
  const uint64_t abandoned = abandonedLanes.load(std::memory_order_acquire);
  if (abandoned != abandonedSeen || reclaimPending) {
    abandonedSeen = abandoned;
    reclaimPending = Reclaim();
  }
}

bool HandOff::Reclaim() {
  RefreshLanes();
  std::vector<Lane*> gone;
  bool pending = false;
  for (Lane* lane : scan) {
    // Abandoned first: its thread published its last event before that, so
    // an empty lane stays empty.
    if (lane == &shared || !lane->abandoned.load(std::memory_order_acquire)) continue;
    if (lane->Head() != nullptr) {
      pending = true;
      continue;
    }
    try {
      gone.push_back(lane);
    } catch (const std::bad_alloc&) {
      return true;
    }
  }
  if (gone.empty()) return pending;
  for (Lane* lane : gone) {
    scan.erase(std::find(scan.begin(), scan.end(), lane));
    if (last == lane) last = nullptr;
  }
  bool fresh;  // no lane was registered since the scan list was read
  size_t pooled = 0;
  {
    MutexLock lock(&lanesMutex);
    for (Lane* lane : gone) {
      lanes.erase(std::find(lanes.begin(), lanes.end(), lane));
      if (pool.size() < POOLED_LANES) {
        pool.push_back(lane);  // within the reserved capacity
        ++pooled;
      }
    }
    fresh = lanesVersion.fetch_add(1, std::memory_order_release) == scanVersion;
  }
  // The pool took the first `pooled`; the rest go.
  for (size_t i = pooled; i < gone.size(); ++i) delete gone[i];
  // Otherwise the next look reads the list again, new lanes included.
  if (fresh) ++scanVersion;
  return pending;
}

void HandOff::Open(const QueueLimits& bound) {
  limits = bound;
  next = 0;
  knownEnd = 0;
  last = nullptr;
  consumed.store(0, std::memory_order_relaxed);
  taken.store(0, std::memory_order_relaxed);
  takenBytes.store(0, std::memory_order_relaxed);
  bytes.store(0, std::memory_order_relaxed);
  highWater.store(0, std::memory_order_relaxed);
  sleeping.store(false, std::memory_order_relaxed);
  closeAt.store(NOT_CLOSED, std::memory_order_relaxed);
  tickets.store(0, std::memory_order_release);
}

void HandOff::BeginStop() { tickets.fetch_or(STOPPING_BIT); }

void HandOff::Close() {
  if (tickets.load() & CLOSED_BIT) return;
  const uint64_t word = tickets.fetch_or(CLOSED_BIT);
  closeAt.store(word & TICKET_BITS, std::memory_order_release);
}

void HandOff::Reset() {
  abandonedSeen = abandonedLanes.load(std::memory_order_relaxed);
  reclaimPending = false;
  {
    std::lock_guard<std::mutex> refs(Refs::Lock());
    Forget();
  }
  {
    MutexLock lock(&lanesMutex);
    FreeLanes();
    lanesVersion.fetch_add(1, std::memory_order_release);
  }
  scan.clear();
  scanVersion = 0;
  last = nullptr;
}

size_t HandOff::Depth() const {
  const uint64_t delivered = taken.load(std::memory_order_relaxed);
  const uint64_t outstanding = Outstanding();
  return outstanding > delivered ? outstanding - delivered : 0;
}

uint64_t HandOff::Bytes() const {
  const uint64_t delivered = takenBytes.load(std::memory_order_relaxed);
  const uint64_t reserved = bytes.load(std::memory_order_relaxed);
  return reserved > delivered ? reserved - delivered : 0;
}

size_t HandOff::HighWater() const {
  // Outstanding minus consumed counts the events taken since the last
  // Settle too: between Settles the count only grows, so this is the most
  // there have been since.
  const uint64_t settled = consumed.load(std::memory_order_acquire);
  const uint64_t outstanding = Outstanding();
  return std::max<size_t>(highWater.load(std::memory_order_relaxed),
                          outstanding > settled ? outstanding - settled : 0);
}
