// The module's parts that need no broker: topic levels from outside text,
// the prefix, the configuration's refusals, the queue's bounds and commands.
#include <gtest/gtest.h>

#include "modules/mqtt/commands.h"
#include "modules/mqtt/json.h"
#include "modules/mqtt/mqtt_config.h"
#include "modules/mqtt/outbox.h"
#include "modules/mqtt/topics.h"
#include "tests/recording/peers.h"

namespace mqtt {
namespace {

TEST(MqttTopics, OutsideTextNeverAddsALevelOrAWildcard) {
  struct {
    // Strings that carry their length, so that the case with a NUL inside is not cut at "nul".
    std::string in, out;
  } cases[] = {
      {"front-door_2.cam", "front-door_2.cam"},
      {"a/b", "a_b"},
      {"+", "_"},
      {"#", "_"},
      {"$SYS", "_SYS"},
      {"", "_"},
      {"caf\xc3\xa9", "caf__"},
      {std::string("nul\0x", 5), "nul_x"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  // Replacement goes byte by byte: the two bytes of the accented letter give two underscores.
  // Empty text still yields "_", because an empty string would make an empty level.
  for (const auto& c : cases) EXPECT_EQ(TopicLevel(c.in), c.out) << c.in;
}

TEST(MqttTopics, Prefix) {
  std::string why;
  // Unlike a single level, a prefix may hold slashes and UTF-8 text. What it may not hold is an
  // empty level, whether in front, in the middle or at the end, a wildcard, a leading '$' or a
  // control character.
  for (const char* ok : {"qvserver", "site/a/qv", "caf\xc3\xa9"})
    EXPECT_TRUE(IsValidPrefix(ok, &why)) << ok;
  for (const char* bad : {"", "$SYS/x", "a//b", "/a", "a/", "a/+/b", "a#", "a\tb"})
    EXPECT_FALSE(IsValidPrefix(bad, &why)) << bad;
}

TEST(MqttJson, TextIsAlwaysValidJson) {
  std::string out;
  AppendJsonString(&out, std::string("q\"b\\n\n\x01 \xff\xc3(caf\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\u000a\\u0001 \\ufffd\\ufffd(caf\xc3\xa9\"");
}

TEST(MqttConfig, RefusalsNameTheKey) {
  qvrec::TempDir dir;
  qvrec::WriteText(dir / "pw", "secret\n");
  struct {
    std::string text, error;
  } cases[] = {
      {"port = 0\n", "key 'port'"},
      {"prefix = a/+/b\n", "holds a wildcard"},
      {"stats_seconds = -1\n", "key 'stats_seconds'"},
      {"user = u\n", "user and password_file go together"},
      {"password_file = " + (dir / "missing") + "\n", "cannot be read"},
      {"ca_file = " + (dir / "missing") + "\n", "cannot be read"},
      {"ca_file = " + (dir / "pw") + "\ncert_file = " + (dir / "pw") + "\n",
       "cert_file and key_file go together"},
      {"reconnect_seconds = 10\nreconnect_max_seconds = 5\n", "less than reconnect_seconds"},
      {"[broker]\nhost = x\n", "no sections"},
  };
  for (const auto& c : cases) {
    qvrec::WriteText(dir / "mqtt.conf", c.text);
    MqttConfig config;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_FALSE(LoadMqttConfig(dir / "mqtt.conf", &config, &notes, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The file holding "secret" is also given as ca_file above; no refusal may quote what a file
    // contains.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }

  qvrec::WriteText(dir / "mqtt.conf",
                   "server = site a/01\nuser = u\npassword_file = " + (dir / "pw") + "\n");
  MqttConfig config;
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(LoadMqttConfig(dir / "mqtt.conf", &config, &notes, &error)) << error;
  // The space and the slash both become '_', so the server name stays one level of the topic. The
  // change is not an error, but it is reported in notes.
  EXPECT_EQ(config.base(), "qvserver/site_a_01/");
  // The newline that ends the password file is not part of the password.
  EXPECT_EQ(config.password, "secret");
  EXPECT_EQ(config.clientId, "qvserver-site_a_01");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "server name 'site a/01' is published as 'site_a_01'");
}

TEST(MqttOutbox, TheOldestGoFirstByCountAndByBytes) {
  Outbox byCount(3, 1 << 20);
  // Times run from 101 to 105. The fourth push, at 104, drops "1" and the fifth drops "2", which
  // leaves three.
  for (int i = 1; i <= 5; ++i) byCount.Push(Message{"t", std::to_string(i)}, 100 + i);
  int64_t since = 0;
  EXPECT_EQ(byCount.TakeDrops(&since), 2u);
  EXPECT_EQ(since, 104);  // the time of the first drop
  // Taking the drops clears the pending count; droppedTotal() goes on counting over the queue's
  // life.
  EXPECT_EQ(byCount.TakeDrops(&since), 0u);
  EXPECT_EQ(byCount.droppedTotal(), 2u);
  Message m;
  for (const char* expect : {"3", "4", "5"}) {
    ASSERT_TRUE(byCount.Pop(&m));
    EXPECT_EQ(m.payload, expect);
  }
  EXPECT_FALSE(byCount.Pop(&m));

  Outbox byBytes(100, 4096);
  byBytes.Push(Message{"t", std::string(3000, 'a')}, 1);
  byBytes.Push(Message{"t", std::string(3000, 'b')}, 2);  // pushes the first out
  byBytes.Push(Message{"t", std::string(5000, 'c')}, 3);  // larger than the bound: itself
  // 3000 + 3000 exceeds 4096, so 'a' goes when 'b' comes. The 5000 bytes of 'c' could never fit,
  // so it is dropped without costing 'b' its place.
  EXPECT_EQ(byBytes.TakeDrops(&since), 2u);
  ASSERT_TRUE(byBytes.Pop(&m));
  EXPECT_EQ(m.payload[0], 'b');
  EXPECT_FALSE(byBytes.Pop(&m));

  // The latest of each state topic is kept aside, even when dropped.
  Outbox states(1, 1 << 20);
  states.Push(Message{"a", "1", true, true}, 1);
  states.Push(Message{"b", "1", true, true}, 1);
  // With room for one message, "b" pushes out the first "a" and this one pushes out "b". States()
  // still has both topics, "a" with its newer payload in its old place.
  states.Push(Message{"a", "2", true, true}, 1);
  std::vector<Message> kept = states.States();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].payload, "2");
  EXPECT_EQ(kept[1].topic, "b");
}

TEST(MqttCommands, ReplyTopicsStayShortAndClean) {
  Command c = ParseCommand("x/a+b/c/d/e/f/g", "on", false, 1, 0);
  EXPECT_FALSE(c.valid);
  Message reply = ReplyMessage("p/s/", "x/a+b/c/d/e/f/g", c, POST_NOT_ADMITTED, 0);
  // Of the seven levels four are kept, and '+' is replaced because a topic that is published to
  // may not hold a wildcard.
  EXPECT_EQ(reply.topic, "p/s/reply/x/a_b/c/d");
  Command ok = ParseCommand("recording/front", "on", false, 7, 0);
  ASSERT_TRUE(ok.valid);
  // The reply repeats sequence 7, so the sender can tell which command was refused even though it
  // parsed well.
  EXPECT_NE(
      ReplyMessage("p/s/", "recording/front", ok, POST_THROTTLED, 0)
          .payload.find("\"ok\":false,\"sequence\":7,\"error\":\"the bus refused it: throttled\""),
      std::string::npos);
}

}  // namespace
}  // namespace mqtt
