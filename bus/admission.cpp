// Admission: the core's side of the host callback.
//
// PostEvent runs on the posting thread (any module thread, a call thread, the
// dispatcher while a module is inside Write or IOCTL, the scheduler, the
// start/stop thread). It sorts the record into a release, a stream
// cancellation, a stream opening or an ordinary event; only ordinary events
// are queued. For those it applies the counted-event rules (admissionMutex),
// copies the payload once, checks and paces read-stream posts (streamMutex,
// then the poster's own semaphore with no lock held), hands the copy to the
// dispatcher through its own lane (bus/hand_off.h, no lock) and, when the
// dispatcher has gone to sleep, signals wakeTrigger. No two of these locks
// are ever held at once.
#include <tinyxml.h>

#include <cstring>
#include <new>
#include <string>

#include "bus/bus.h"
#include "bus/payload_memory.h"

namespace {

constexpr uint32_t COUNTED_TYPE_BIT = 0x01000000u;

bool IsAnnouncement(const EventRecord& event) { return event.details[EVENT_ANNOUNCE_INDEX] == 1; }

}  // namespace

// Posts a record that the core builds itself; the verdict is not looked at.
void Bus::PostOwnEvent(const void* data, size_t length, uint32_t flags, uint32_t type) {
  EventRecord record;
  std::memset(&record, 0, sizeof record);
  record.header = {sizeof(EventRecord), 1};
  record.length = static_cast<uint32_t>(length);
  record.data = const_cast<void*>(data);
  record.sender = CORE_ID;
  record.flags = flags;
  record.type = type;
  EventReply reply = {{sizeof(EventReply), 1}, 0};
  AdmitEvent(record, reply, false);
}

void Bus::PostEvent(const EventRecord& event, EventReply& reply) {
  // Release: the sender gives up its hold on a payload. Carried out also
  // while the core stops: a module may release what it retained in Close.
  if (event.flags == EVENT_RELEASE) {
    size_t length = 0;
    if (payloadTable.ReleaseHold(event.data, event.sender, &length))
      FreePayload(event.data, length);
    Wake();
    reply.result = POST_ACCEPTED;
    return;  // releases are not counted as posts
  }

  // Stream requests.
  if (event.sender == 0) {
    if (event.flags == EVENT_CANCEL_STREAM) {
      try {
        MutexLock lock(&streamMutex);
        cancelledStreams.insert(event.streamKey);
      } catch (const std::bad_alloc&) {
        reply.result = POST_NO_MEMORY;
        return TallyPost(event.sender, reply);
      }
    } else {
      bool opened = false;
      try {
        opened = OpenStream(event);
      } catch (const std::bad_alloc&) {
        // Calls started before the failure run on; the rest never start.
        reply.result = POST_NO_MEMORY;
        return TallyPost(event.sender, reply);
      }
      if (!opened) {
        reply.result = POST_NOT_ADMITTED;
        return TallyPost(event.sender, reply);
      }
    }
    Wake();
    reply.result = POST_ACCEPTED;
    return TallyPost(event.sender, reply);
  }

  AdmitEvent(event, reply, true);
  if (reply.result == POST_ACCEPTED) {
    senderStats.CountQueued(event.sender);
  } else {
    TallyPost(event.sender, reply);
  }
}

void Bus::AdmitEvent(const EventRecord& event, EventReply& reply, bool bounded) {
  auto refused = [&](int32_t result) { reply.result = result; };

  // An ordinary event: this private copy is what will be queued.
  EventRecord record = event;

  // Counted events need an admission, which an announcement grants.
  bool counted = false;
  if ((event.flags & EVENT_SELECT_0) && (event.type & COUNTED_TYPE_BIT)) {
    MutexLock lock(&admissionMutex);
    auto entry = admissions.find(event.sender);
    if (IsAnnouncement(event)) {
      if (entry == admissions.end()) {
        try {
          entry = admissions.emplace(event.sender, 0).first;
        } catch (const std::bad_alloc&) {
          return refused(POST_NO_MEMORY);
        }
      } else {
        entry->second = 0;
      }
    } else {
      if (entry == admissions.end()) return refused(POST_NOT_ADMITTED);
      if (entry->second > ADMISSION_LIMIT) {
        admissions.erase(entry);
        return refused(POST_ADMISSION_LAPSED);
      }
      ++entry->second;
    }
    if (throttling.load(std::memory_order_relaxed)) {
      admissions.erase(entry);
      return refused(POST_THROTTLED);
    }
    counted = true;
  }
  // A counted event that is dropped for want of memory withdraws the
  // sender's admission, as a failed payload copy always has.
  auto noMemory = [&] {
    if (counted) {
      MutexLock lock(&admissionMutex);
      admissions.erase(event.sender);
    }
    return refused(POST_NO_MEMORY);
  };

  // The one copy of the payload, shared later by every receiver.
  if (event.data != nullptr && event.length != 0) {
    void* copy = AllocatePayloadCopy(event.length);
    if (copy == nullptr) return noMemory();
    std::memcpy(copy, event.data, event.length);
    record.data = copy;
  } else {
    record.data = nullptr;
    record.length = 0;
  }

  // Read-stream posts: only from a registered call thread, never for a
  // cancelled key, and at most one payload in flight per thread. Once the
  // core stops taking events, pacing has ended and such posts are refused
  // without waiting.
  if (event.streamKey != 0) {
    Waiter* waiter = nullptr;
    bool ended = false;
    {
      MutexLock lock(&streamMutex);
      threadWaitTable.AssertLocked();
      if (cancelledStreams.count(event.streamKey) == 0) waiter = threadWaitTable.FindWaiter();
      ended = threadWaitTable.Ended();
    }
    if (waiter == nullptr || ended) {
      FreePayloadCopy(record.data, record.length);
      return refused(waiter == nullptr ? POST_STREAM_REFUSED : POST_NOT_ADMITTED);
    }
    if (record.data != nullptr) {
      // Only this thread waits on, or destroys, its own Waiter; the host
      // gate keeps Stop from destroying it meanwhile.
      WaitForPreviousFrame(*waiter, event.streamKey);
      MutexLock lock(&streamMutex);
      threadWaitTable.AssertLocked();
      if (threadWaitTable.Ended()) {
        FreePayloadCopy(record.data, record.length);
        return refused(POST_NOT_ADMITTED);
      }
      // A stream cancelled while this post waited takes none of the events
      // still on their way: the receiver said it wants no more. Nothing is
      // in flight for the thread then, so its next paced post may go at once.
      if (cancelledStreams.count(event.streamKey) != 0) {
        FreePayloadCopy(record.data, record.length);
        waiter->semaphore.Post();
        return refused(POST_STREAM_REFUSED);
      }
      threadWaitTable.SetAwaited(waiter, record.data);
    }
  }

  const HandOff::PushResult pushed = handOff.Push(record, bounded);
  if (pushed.verdict != HandOff::Verdict::QUEUED) {
    // Nobody would deliver or free the copy. Freeing it through FreePayload
    // also hands a paced poster its semaphore back.
    FreePayload(record.data, record.length);
    if (pushed.wake) Wake();
    return pushed.verdict == HandOff::Verdict::CLOSED ? refused(POST_NOT_ADMITTED) : noMemory();
  }
  // Only a dispatcher that has gone to sleep needs the signal: while it
  // watches for work it sees the ticket counter move, and a signal per post
  // would move the trigger's cache line between poster and dispatcher with
  // every event.
  if (pushed.wake) Wake();
  reply.result = POST_ACCEPTED;
}

void Bus::PostText(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  PostOwnEvent(bytes.data(), bytes.length(), EVENT_SELECT_6, TYPE_TEXT_MESSAGE);
}

void Bus::PostDocument(const TiXmlDocument& document, uint32_t flags) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();  // no indentation, no line breaks
  document.Accept(&printer);
  const std::string& text = printer.Str();
  PostOwnEvent(text.data(), text.size(), flags, TYPE_XML_DOCUMENT);
}
