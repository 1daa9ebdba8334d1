// The two forms of a report: a table for people, JSON for programs.
#pragma once

#include <string>

#include "tools/qvinspect/inspect.h"

namespace qvinspect {

std::string FormatTable(const DirectoryReport& report);
std::string FormatJson(const DirectoryReport& report);

}  // namespace qvinspect
