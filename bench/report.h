// The two output forms: CSV lines (one per cell and variant) and a readable
// table (one row per cell, with the bus's ratios to the references).
#pragma once

#include <string>
#include <vector>

#include "bench/harness.h"

struct VariantResult {
  std::string variant;
  CellResult result;
};

void PrintCsvHeader();
void PrintCsvLine(const Cell& cell, const VariantResult& result);
void PrintTableHeader(const std::vector<Variant>& variants);
void PrintTableRow(const Cell& cell, const std::vector<VariantResult>& results);
