#include "bus/payload_table.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "plugin/qvplugin.h"

namespace {
std::atomic<PayloadTable::RetainFailureHook> retainFailureHook{nullptr};
}  // namespace

void PayloadTable::SetRetainFailureHook(RetainFailureHook fail) { retainFailureHook.store(fail); }

void PayloadTable::Holders::Add(uint32_t id) {
  if (inlineCount < INLINE) {
    inlineIds[inlineCount++] = id;
  } else {
    overflow.push_back(id);
  }
}

int PayloadTable::Holders::Remove(uint32_t id) {
  int removed = 0;
  int kept = 0;
  for (int i = 0; i < inlineCount; ++i) {
    if (inlineIds[i] == id) {
      ++removed;
    } else {
      inlineIds[kept++] = inlineIds[i];
    }
  }
  inlineCount = kept;
  if (!overflow.empty()) {
    auto end = std::remove(overflow.begin(), overflow.end(), id);
    removed += static_cast<int>(overflow.end() - end);
    overflow.erase(end, overflow.end());
    // Keep the inline slots filled first so Empty() stays cheap.
    while (inlineCount < INLINE && !overflow.empty()) {
      inlineIds[inlineCount++] = overflow.back();
      overflow.pop_back();
    }
  }
  return removed;
}

PayloadTable::PayloadTable() {
  MutexLock lock(&mutex);
  holds.reserve(64);
  retainedInDispatch.reserve(16);
}

int PayloadTable::RemoveFromMap(void* buffer, uint32_t holder) {
  auto it = holds.find(buffer);
  if (it == holds.end()) return 0;
  const int removed = it->second.Remove(holder);
  if (it->second.Empty()) holds.erase(it);
  return removed;
}

bool PayloadTable::ReleaseHold(void* buffer, uint32_t holder, size_t* length) {
  if (buffer == nullptr) return true;
  MutexLock lock(&mutex);
  if (buffer == dispatching.load()) {
    // The dispatcher still holds it, so this release never frees it.
    uint64_t running = callHold.load();
    if ((running & HOLD_BIT) != 0 && HolderOf(running) == holder)
      callHold.compare_exchange_strong(running, running & ~HOLD_BIT);
    RemoveFromMap(buffer, holder);
    return false;
  }
  auto it = holds.find(buffer);
  if (it == holds.end()) return false;
  if (it->second.Remove(holder) == 0) return false;
  if (!it->second.Empty()) return false;
  if (length != nullptr) *length = it->second.length;
  holds.erase(it);
  return true;
}

void PayloadTable::BeginDispatch(void* buffer, size_t length) {
  // A copy fresh from the queue has no holds: nothing to look up.
  retainedInDispatch.clear();
  dispatchingLength = length;
  dispatching.store(buffer, std::memory_order_release);
}

void PayloadTable::LeaveHeldCall(uint32_t holder, bool retain) {
  void* buffer = dispatching.load(std::memory_order_relaxed);
  if (buffer == nullptr) {
    callHold.store(0, std::memory_order_relaxed);
    return;
  }
  if (retain) {
    // Under the lock, so that a release racing the end of the call either
    // cleared the call's hold already or finds the hold in the map.
    MutexLock lock(&mutex);
    if (callHold.exchange(0) & HOLD_BIT) {
      try {
        const RetainFailureHook fail = retainFailureHook.load(std::memory_order_relaxed);
        if (fail != nullptr && fail()) throw std::bad_alloc();
        Holders& holders = holds[buffer];
        holders.Add(holder);
        holders.length = dispatchingLength;
        retainedInDispatch.push_back(holder);
      } catch (const std::bad_alloc&) {
        // Whatever part of the hold was recorded still frees the copy when
        // its holder releases it; the rest keeps it for good.
        keepForever = true;
      }
    }
    return;
  }
  callHold.store(0, std::memory_order_release);
  // The call's hold ends here. Like any release by this holder, that gives
  // up every hold it has: one only exists if another module with the same
  // id retained the copy earlier in this dispatch.
  if (std::find(retainedInDispatch.begin(), retainedInDispatch.end(), holder) ==
      retainedInDispatch.end()) {
    return;
  }
  MutexLock lock(&mutex);
  RemoveFromMap(buffer, holder);
}

bool PayloadTable::EndDispatch() {
  void* buffer = dispatching.load(std::memory_order_relaxed);
  if (buffer == nullptr) return true;
  if (keepForever) {
    keepForever = false;
    MutexLock lock(&mutex);
    dispatching.store(nullptr);
    return false;
  }
  if (retainedInDispatch.empty()) {
    // Nothing reached the map: no hold is left once the dispatcher's is gone.
    dispatching.store(nullptr, std::memory_order_release);
    return true;
  }
  MutexLock lock(&mutex);
  dispatching.store(nullptr);
  return holds.count(buffer) == 0;
}

std::unordered_map<uint32_t, size_t> PayloadTable::HoldsByHolder() {
  std::unordered_map<uint32_t, size_t> counts;
  MutexLock lock(&mutex);
  for (const auto& [buffer, holders] : holds) {
    std::vector<uint32_t> ids(holders.inlineIds, holders.inlineIds + holders.inlineCount);
    ids.insert(ids.end(), holders.overflow.begin(), holders.overflow.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids) ++counts[id];
  }
  return counts;
}

PayloadTable::Holding PayloadTable::HoldersOf(void* buffer) {
  Holding holding;
  MutexLock lock(&mutex);
  holding.inDispatch = buffer != nullptr && dispatching.load() == buffer;
  if (auto it = holds.find(buffer); it != holds.end()) {
    const Holders& holders = it->second;
    std::vector<uint32_t>& ids = holding.retainedBy;
    ids.assign(holders.inlineIds, holders.inlineIds + holders.inlineCount);
    ids.insert(ids.end(), holders.overflow.begin(), holders.overflow.end());
    ids.erase(std::remove(ids.begin(), ids.end(), CORE_ID), ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  if (holding.inDispatch) {
    const uint64_t word = callHold.load(std::memory_order_acquire);
    if (word & HOLD_BIT) holding.inCallOf = HolderOf(word);
  }
  return holding;
}

std::vector<PayloadTable::Held> PayloadTable::TakeAll() {
  std::vector<Held> buffers;
  MutexLock lock(&mutex);
  buffers.reserve(holds.size());
  for (auto& [buffer, holders] : holds) {
    Held held{buffer, holders.length, {holders.inlineIds, holders.inlineIds + holders.inlineCount}};
    held.holders.insert(held.holders.end(), holders.overflow.begin(), holders.overflow.end());
    buffers.push_back(std::move(held));
  }
  holds.clear();
  return buffers;
}
