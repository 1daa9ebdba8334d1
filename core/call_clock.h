// Wall-clock timing of module calls, in milliseconds, as the status document
// reports them (loadTime, openTime).
#pragma once

#include <wx/datetime.h>

#include <cstdint>

// Calls call() and stores the milliseconds it took in elapsedMs; returns
// what call() returned.
template <class Call>
int32_t TimedCall(Call call, int64_t& elapsedMs) {
  const wxDateTime before = wxDateTime::UNow();
  const int32_t result = call();
  const wxDateTime after = wxDateTime::UNow();
  elapsedMs = (after - before).GetMilliseconds().GetValue();
  return result;
}
