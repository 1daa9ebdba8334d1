// The status document that every module receives once per start.

#include <algorithm>
#include <cstring>

#include "tests/bus/bus_fixture.h"

namespace {

// Replaces the value of every LoadTime and OpenTime attribute with T.
std::string MaskTimes(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t load = text.find("LoadTime=\"", at), open = text.find("OpenTime=\"", at);
    size_t next = std::min(load, open);
    if (next == std::string::npos) break;
    size_t start = next + std::strlen("LoadTime=\"");
    size_t end = text.find('"', start);
    if (end == std::string::npos) break;
    out.append(text, at, start - at);
    out.append("T");
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

class StatusReportTest : public BusFixture {};

TEST_F(StatusReportTest, ListsTheCoreAndEveryModuleInTableOrder) {
  Add("first.so", "id=0x10\nlog_text=1\n");
  Add("a&b.so", "id=0x80000001\nopen_result=7\nlog_text=1\n");
  Start();
  ASSERT_TRUE(WaitLines("first.so", "ioctl cmd=2 len=", 1));
  std::string line = Lines("first.so", "ioctl cmd=2 len=")[0];
  std::string text = line.substr(line.find("text=") + 5);
  // The load and open times are measured; everything else is fixed.
  text = MaskTimes(text);

  // Listing order of the two files is the directory's; the table follows it.
  const std::string first =
      "<Plugin Filename=\"first.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" "
      "ID=\"16\" />";
  const std::string second =
      "<Plugin Filename=\"a&amp;b.so\" Opened=\"1\" OpenCode=\"7\" LoadTime=\"T\" "
      "OpenTime=\"T\" ID=\"-2147483647\" />";
  const std::string head = qvtest::Join(
      {"<?xml ?><Quor Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"", QV_VERSION_TEXT,
       "\" ID=\"-2147483648\"><Plugin Filename=\"qvServer\" Opened=\"1\" OpenCode=\"0\" "
       "ID=\"-2147483648\" />"});
  const std::string tail = "</Module></Modules></Quor>";
  EXPECT_TRUE(text == qvtest::Join({head, first, second, tail}) ||
              text == qvtest::Join({head, second, first, tail}))
      << text;
  // The sender does not get its own broadcast: every module is a receiver here.
  ASSERT_TRUE(WaitLines("a&b.so", "ioctl cmd=2 len=", 1));
}

}  // namespace
