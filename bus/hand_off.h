// The hand-off of queued events from posting threads to the dispatcher.
//
// Every posting thread appends to a lane of its own (bus/post_lane.h), so
// posters share no queue and no lock. Order across lanes comes from one
// ticket counter: a post takes the next ticket with one atomic add and
// publishes its event under that ticket in its lane; the dispatcher delivers
// tickets strictly in turn, taking each from the lane that holds it. An event
// whose post returned before another post began therefore took the smaller
// ticket and is delivered first, and one thread's events keep their order.
// A ticket is taken only once the post cannot fail any more: a refused post
// takes none and leaves nothing behind, so refusals cost no memory however
// many there are. The one exception is a post that takes its ticket just as
// the stop begins: it leaves an empty place (a hole) that the dispatcher
// skips, at most one per posting thread.
//
// The same counter carries admission's state. BeginStop sets a bit after
// which only the dispatcher's own posts (modules replying from inside Write
// and IOCTL during the last pass) take tickets; Close sets another after
// which nothing does. The tickets taken before the close are the last the
// dispatcher or the drain waits for.
//
// The bound: the dispatcher publishes how many tickets it has taken
// (`consumed`, every few hundred events and whenever it runs dry), and a
// poster compares the tickets handed out so far with that before it takes
// its own. The count it sees includes events already taken since the last
// publication, so it may refuse a little early; posts that pass the check at
// the same moment may each take a ticket, so it lets in at most one event
// per concurrently posting thread beyond the bound. Payload bytes are
// reserved with an atomic add before the ticket and given back by the
// dispatcher in batches, so the byte bound is exact. What a report shows as
// queued (Depth, Bytes) leaves out what the dispatcher has taken, published
// by it with every event.
//
// Waking: the dispatcher watches the ticket counter for a while before it
// sleeps; to sleep, it marks itself sleeping and looks once more. A poster
// that finds the mark after publishing signals the trigger. Both sides use
// sequentially consistent operations, so one of them always sees the other.
//
// Threads: Push from any posting thread; Take, Settle, Pending, SetSleeping
// and BecomeConsumer from the dispatcher (and, once it has ended, Take and
// Settle from the thread that drains the rest); Open, BeginStop, Close and
// Reset from the start/stop thread while nobody posts (Open, Reset) or at
// any time (BeginStop, Close); Accepting, Depth, Bytes and HighWater from
// anyone.
//
// Lanes live as long as the hand-off, or until their thread has ended and
// the dispatcher has taken their last event; it then frees the lane or keeps
// it for the next thread that posts. A thread finds its lane through
// a thread-local reference (support/per_thread.h) that the hand-off clears
// when it resets or is destroyed, so a reference never names a lane that is
// gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/post_lane.h"
#include "bus/queue_limits.h"
#include "support/mutex.h"

class HandOff {
 public:
  HandOff();
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  enum class Verdict { QUEUED, CLOSED, FULL, NO_MEMORY };
  struct PushResult {
    Verdict verdict;
    bool wake;  // the dispatcher may be asleep: signal its trigger
  };
  // Queues `record` (whose data is the core's copy). `bounded`: refused with
  // FULL past the bound. On anything but QUEUED the caller still owns the
  // copy.
  PushResult Push(const EventRecord& record, bool bounded);

  // True from Open until the stop begins.
  bool Accepting() const {
    return (tickets.load(std::memory_order_acquire) & (CLOSED_BIT | STOPPING_BIT)) == 0;
  }

  // Dispatcher. Takes the next event in ticket order into `event`; false
  // when every ticket taken so far has been delivered. Waits (briefly) for a
  // ticket that was taken but not yet published. Holes are skipped.
  bool Take(QueuedEvent& event);
  // Dispatcher: gives the events taken since the last Settle, and their
  // bytes, back to the bound.
  void Settle();
  // Dispatcher, at its start: marks the calling thread as the one whose
  // posts BeginStop still admits.
  void BecomeConsumer();
  // Dispatcher: the lane of the event Take returned last, which tells its
  // posting thread apart from others (an identity only, never followed).
  const void* LastLane() const { return last; }
  // A ticket was taken that the dispatcher has not delivered yet.
  bool Pending() const { return Outstanding() > next; }
  void SetSleeping(bool asleep) { sleeping.store(asleep); }

  // Start: empties the counts and opens admission under `limits`. Nothing
  // may be queued or posting.
  void Open(const QueueLimits& limits);
  // The stop begins: from now on only the consumer thread's posts (modules
  // replying during the dispatcher's last pass) are queued; every other is
  // refused with CLOSED.
  void BeginStop();
  // The last pass is over: refuses every later post. The tickets taken
  // before stay to be delivered or drained.
  void Close();
  // After the dispatcher has ended and admission is closed: takes every
  // event left, oldest first, calling drop(event) for each; returns how many.
  template <class Drop>
  size_t Drain(Drop drop) {
    size_t count = 0;
    QueuedEvent event;
    while (Take(event)) {
      drop(event);
      ++count;
    }
    Settle();
    return count;
  }
  // Frees every lane and forgets the threads' references to them. Nothing
  // may be posting or queued (Stop, after its gate has closed).
  void Reset();

  // Events queued and not yet taken by the dispatcher, their payload bytes
  // (both a snapshot, exact to within the event being taken), and the most
  // events queued at once since Open (as of the dispatcher's last Settle,
  // counting the events it had taken since the one before, or now).
  size_t Depth() const;
  uint64_t Bytes() const;
  size_t HighWater() const;
  QueueLimits Limits() const { return limits; }

  struct Lane;
  // A thread's reference to its lane: set by its first post, cleared under
  // PerThread's lock when the thread ends (the lane is then marked
  // abandoned for the dispatcher to reclaim) or when the hand-off resets.
  struct LaneRef {
    std::atomic<HandOff*> owner{nullptr};
    Lane* lane = nullptr;
    void Retire();
  };
  struct Lane : PostLane {
    std::atomic<bool> abandoned{false};  // its thread has ended
  };

 private:
  friend class CoreTestAccess;  // tests look at the state
  static constexpr uint64_t CLOSED_BIT = uint64_t{1} << 62;
  static constexpr uint64_t STOPPING_BIT = uint64_t{1} << 61;
  static constexpr uint64_t TICKET_BITS = STOPPING_BIT - 1;
  static constexpr uint64_t NOT_CLOSED = ~uint64_t{0};

  // Tickets handed out so far, or, once closed, the count at the close.
  uint64_t Outstanding() const;
  Lane* MyLane();
  Lane* Attach();
  // Dispatcher: the lane whose oldest event has ticket `next`, or null.
  Lane* Find(const QueuedEvent*& head);
  void Forget();  // clears the threads' references; PerThread's lock held
  // Frees every lane but the shared one, pooled lanes included.
  void FreeLanes() REQUIRES(lanesMutex);
  void RefreshLanes();  // dispatcher: picks up lanes registered since
  // Dispatcher: frees abandoned lanes that are empty; true when an abandoned
  // lane still holds events.
  bool Reclaim();
  PushResult PushOn(Lane* lane, const EventRecord& record, bool bounded);

  // Written by every post (the ticket, and the bytes of a post with a
  // payload); the dispatcher gives bytes back at each Settle.
  alignas(64) std::atomic<uint64_t> tickets{CLOSED_BIT};
  std::atomic<uint64_t> bytes{0};

  // Read by posts, written rarely: by the dispatcher at each Settle and
  // around its sleeps, by Open and Close.
  alignas(64) std::atomic<uint64_t> consumed{0};
  std::atomic<bool> sleeping{false};
  std::atomic<uint64_t> closeAt{0};
  QueueLimits limits = QueueLimitsFor(0x80000000ull);  // changed only by Open

  // The dispatcher's own (or the draining thread's): the next ticket to
  // deliver, the lanes as it last read them, and the lane it took from last.
  alignas(64) uint64_t next = 0;
  uint64_t knownEnd = 0;  // Outstanding() as last loaded
  // next and the bytes taken since the last Settle, for the reports.
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> takenBytes{0};
  std::atomic<size_t> highWater{0};
  std::vector<Lane*> scan;
  uint64_t scanVersion = 0;
  Lane* last = nullptr;
  uint64_t abandonedSeen = 0;  // abandonedLanes as of the last Reclaim
  bool reclaimPending = false;

  // The registered lanes. Registration (a thread's first post) and
  // reclamation take the lock; the version tells the dispatcher to re-read.
  Mutex lanesMutex;
  std::vector<Lane*> lanes GUARDED_BY(lanesMutex);
  // Emptied lanes of ended threads, kept for the next threads to post:
  // short-lived posting threads (call threads) then allocate nothing.
  static constexpr size_t POOLED_LANES = 32;
  std::vector<Lane*> pool GUARDED_BY(lanesMutex);
  alignas(64) std::atomic<uint64_t> lanesVersion{0};
  // Lanes marked abandoned so far (by their threads' ends), so that the
  // dispatcher looks for lanes to free only when there are some.
  std::atomic<uint64_t> abandonedLanes{0};

  // For threads that can no longer have a lane of their own (posting from a
  // thread-local destructor as the thread ends): one lane, its producers
  // taking turns under the lock.
  Mutex sharedMutex;
  Lane shared;
};
