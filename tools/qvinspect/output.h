// The two forms of a report: a table for people, JSON for programs.
#pragma once

#include <string>

#include "tools/qvinspect/inspect.h"

namespace qvinspect {

std::string FormatTable(const DirectoryReport& report);
std::string FormatJson(const DirectoryReport& report);

// `text` for a terminal: UTF-8, with every byte that is not and every
// control character as \xHH.
std::string Printable(const std::string& text);

}  // namespace qvinspect
