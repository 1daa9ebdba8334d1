// The check every fixture that runs the shipped modules in the harness makes
// at its stop: no module kept a payload, and no call was still running when
// its library was unloaded.
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvharness.h>

#include <cstddef>

namespace qvrec {

inline void ExpectNothingLeftBehind(const qvh_report& report) {
  for (size_t i = 0; i < report.module_count; ++i)
    ADD_FAILURE() << report.modules[i].file_name << ": " << report.modules[i].retained_payloads
                  << " payloads never released"
                  << (report.modules[i].call_running_at_unload ? ", a call running at unload" : "");
}

}  // namespace qvrec
