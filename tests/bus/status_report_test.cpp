// The status document that every module receives once per start.
#include <regex>

#include "tests/bus/bus_fixture.h"

namespace {

class StatusReportTest : public BusFixture {};

TEST_F(StatusReportTest, ListsTheCoreAndEveryModuleInTableOrder) {
  Add("first.so", "id=0x10\nlog_text=1\n");
  Add("a&b.so", "id=0x80000001\nopen_result=7\nlog_text=1\n");
  Start();
  ASSERT_TRUE(WaitLines("first.so", "ioctl cmd=2 len=", 1));
  std::string line = Lines("first.so", "ioctl cmd=2 len=")[0];
  std::string text = line.substr(line.find("text=") + 5);
  // The load and open times are measured; everything else is fixed.
  text = std::regex_replace(text, std::regex("(LoadTime|OpenTime)=\"[0-9]+\""), "$1=\"T\"");

  // Listing order of the two files is the directory's; the table follows it.
  const std::string first =
      "<Plugin Filename=\"first.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"T\" OpenTime=\"T\" "
      "ID=\"16\" />";
  const std::string second =
      "<Plugin Filename=\"a&amp;b.so\" Opened=\"1\" OpenCode=\"7\" LoadTime=\"T\" "
      "OpenTime=\"T\" ID=\"-2147483647\" />";
  const std::string head =
      "<?xml ?><Quor Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"" +
      std::string(QV_VERSION_TEXT) +
      "\" ID=\"-2147483648\"><Plugin Filename=\"qvServer\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" />";
  const std::string tail = "</Module></Modules></Quor>";
  EXPECT_TRUE(text == head + first + second + tail || text == head + second + first + tail)
      << text;
  // The sender does not get its own broadcast: every module is a receiver here.
  ASSERT_TRUE(WaitLines("a&b.so", "ioctl cmd=2 len=", 1));
}

}  // namespace
