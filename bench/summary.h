// Summarises several `qvbench --csv` runs as Markdown: the median figures of
// every cell, the bus's ratios to the references (median and spread over the
// runs, each ratio taken within one run), and every target with its verdict.
#pragma once

#include <string>
#include <vector>

// Prints the summary to standard output; false if a file cannot be read.
bool Summarize(const std::vector<std::string>& csvFiles);
