// mqtt.so against a real broker: every kind of message with a payload that
// fits its schema, commands onto the bus and their answers, the queue while
// the broker is away or stalled, and logins.
#include <algorithm>
#include <map>

#include "tests/mqtt/mqtt_fixture.h"

namespace qvmqtt {
namespace {

bool Has(const std::vector<Received>& messages, const std::string& topic,
         const std::string& needle = "") {
  return std::any_of(messages.begin(), messages.end(), [&](const Received& r) {
    return r.topic == topic && r.payload.find(needle) != std::string::npos;
  });
}

const Received* Last(const std::vector<Received>& messages, const std::string& topic) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->topic == topic) return &*it;
  return nullptr;
}

std::string Dump(const std::vector<Received>& messages) {
  std::string text;
  for (const Received& r : messages)
    text +=
        r.topic + " " + r.payload.substr(r.payload.size() > 80 ? r.payload.size() - 80 : 0) + "\n";
  return text;
}

// The frames field of every segment message, in the order received.
std::vector<int> SegmentFrames(const std::vector<Received>& messages, const std::string& topic) {
  std::vector<int> frames;
  for (const Received& r : messages) {
    if (r.topic != topic) continue;
    size_t at = r.payload.find("\"frames\":");
    frames.push_back(at == std::string::npos ? -1 : std::atoi(r.payload.c_str() + at + 9));
  }
  return frames;
}

TEST_F(MqttTest, EveryKindIsPublishedWithAPayloadThatFitsItsSchema) {
  StartBroker();
  Subscriber live(port(), "qvtest/#");
  ASSERT_TRUE(live.WaitSubscribed());
  Start("stats_seconds = 1\n");
  ASSERT_TRUE(live.WaitFor([](auto& m) { return Has(m, "qvtest/unit-1/status"); })) << Log();

  PostCameraState("front", QV_CAMERA_UP);
  PostCameraState("gate/+#", QV_CAMERA_DOWN);  // a name from outside
  PostSegment("front", 1500);
  PostCore(
      EVENT_SELECT_2, TYPE_XML_DOCUMENT,
      "<?xml ?><Quor><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000100\" /></Quor>");
  PostCore(EVENT_SELECT_6, TYPE_TEXT_MESSAGE, "system time changed by -3600 seconds");
  PostCore(EVENT_SELECT_6, TYPE_TEXT_MESSAGE, "available system memory is low, throttling video");
  ASSERT_TRUE(live.WaitFor([](auto& m) {
    return Has(m, "qvtest/unit-1/camera/front/state") &&
           Has(m, "qvtest/unit-1/camera/gate___/state") &&
           Has(m, "qvtest/unit-1/camera/front/segment") && Has(m, "qvtest/unit-1/throttling") &&
           Has(m, "qvtest/unit-1/clock") && Has(m, "qvtest/unit-1/statistics", "mqtt.so");
  })) << Log();

  std::vector<Received> messages = live.Messages();
  EXPECT_EQ(CheckPayloads(messages, BASE),
            "availability,camera-state,clock,segment,statistics,status,throttling");
  EXPECT_TRUE(Has(messages, "qvtest/unit-1/availability", "online"));
  EXPECT_TRUE(Has(messages, "qvtest/unit-1/status",
                  "{\"file\":\"mqtt.so\",\"id\":5329997,"
                  "\"openCode\":0,\"running\":true"));
  EXPECT_TRUE(Has(messages, "qvtest/unit-1/camera/gate___/state",
                  "\"camera\":\"gate/+#\",\"state\":\"down\""));
  EXPECT_TRUE(Has(messages, "qvtest/unit-1/camera/front/segment", "\"frames\":1500"));
  EXPECT_TRUE(
      Has(messages, "qvtest/unit-1/throttling", "{\"throttling\":true,\"time\":1700000100}"));
  EXPECT_TRUE(Has(messages, "qvtest/unit-1/clock", "\"seconds\":-3600"));
  for (const Received& r : messages) EXPECT_EQ(r.topic.find('+'), std::string::npos) << r.topic;

  // A subscriber that comes later finds the states retained.
  Subscriber late(port(), "qvtest/#");
  ASSERT_TRUE(late.WaitFor([](auto& m) {
    return Has(m, "qvtest/unit-1/availability") && Has(m, "qvtest/unit-1/status") &&
           Has(m, "qvtest/unit-1/camera/front/state") && Has(m, "qvtest/unit-1/throttling");
  }));
  for (const Received& r : late.Messages()) {
    bool state = r.topic.find("/segment") == std::string::npos &&
                 r.topic.find("/statistics") == std::string::npos &&
                 r.topic.find("/clock") == std::string::npos;
    if (state) {
      EXPECT_TRUE(r.retain) << r.topic;
    }
  }

  // A clean stop says so.
  Stop();
  EXPECT_TRUE(live.WaitFor([](auto& m) {
    const Received* a = Last(m, "qvtest/unit-1/availability");
    return a != nullptr && a->payload == "offline";
  }));
}

TEST_F(MqttTest, CommandsReachTheBusAndEveryOneIsAnswered) {
  StartBroker();
  Subscriber replies(port(), "qvtest/unit-1/reply/#");
  ASSERT_TRUE(replies.WaitSubscribed());
  // A retained command comes with every subscription, so it is refused:
  // carried out, it would repeat at every connection.
  ASSERT_EQ(Publish(port(), std::string(BASE) + "command/recording/yard", "off", true), 0);
  Start("stats_seconds = 0\n");
  ASSERT_TRUE(replies.WaitFor([](auto& m) {
    return Has(m, "qvtest/unit-1/reply/recording/yard",
               "\"ok\":false,\"error\":\"a retained command");
  })) << Log();

  struct Case {
    std::string levels, payload;
    std::string replyTopic, expect;  // expect: a piece of the reply
    uint32_t action;                 // the command the probe gets, 0: none
  } cases[] = {
      {"recording/front", "on", "recording/front", "\"action\":\"on\",\"ok\":true",
       QV_RECORDING_ON},
      {"recording/front", " OFF\n", "recording/front", "\"action\":\"off\",\"ok\":true",
       QV_RECORDING_OFF},
      {"recording/front", "maybe", "recording/front",
       "\"ok\":false,\"error\":\"the payload must be on or off\"", 0},
      {"recording/.hidden", "on", "recording/.hidden", "\"ok\":false,\"error\":\"not a camera name",
       0},
      {"recording", "on", "recording", "\"ok\":false,\"error\":\"recording takes one camera", 0},
      {"reboot", "now", "reboot", "\"ok\":false,\"error\":\"unknown command", 0},
  };
  size_t expectedCommands = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels + " " + c.payload);
    const std::string reply = std::string(BASE) + "reply/" + c.replyTopic;
    size_t before = replies.Messages().size();
    ASSERT_EQ(Publish(port(), std::string(BASE) + "command/" + c.levels, c.payload), 0);
    ASSERT_TRUE(replies.WaitFor([&](auto& m) { return m.size() > before; })) << Log();
    const Received got = replies.Messages()[before];
    EXPECT_EQ(got.topic, reply);
    EXPECT_NE(got.payload.find(c.expect), std::string::npos) << got.payload;
    if (c.action != 0) {
      ++expectedCommands;
      ASSERT_TRUE(qvrec::WaitFor([&] { return Commands().size() == expectedCommands; }, 10s));
      const QvRecordingCommand last = Commands().back();
      EXPECT_STREQ(last.camera, "front");
      EXPECT_STREQ(last.origin, "mqtt");
      EXPECT_EQ(last.action, c.action);
      EXPECT_EQ(last.sequence, expectedCommands);
    }
  }
  EXPECT_EQ(Commands().size(), expectedCommands);
  EXPECT_EQ(CheckPayloads(replies.Messages(), BASE), "reply");
}

TEST_F(MqttTest, QueuedWhileTheBrokerIsAwayArriveInOrderAndDropsAreReported) {
  StartBroker();
  // A session the broker keeps across its restart: what the module
  // publishes before this subscriber is back waits for it.
  auto sub = std::make_unique<Subscriber>(port(), "qvtest/#", "qvtest-away");
  ASSERT_TRUE(sub->WaitSubscribed());
  Start(
      "stats_seconds = 0\nqueue_messages = 10\nreconnect_seconds = 1\n"
      "reconnect_max_seconds = 1\n");
  // The status document and the core's first memory document are out.
  ASSERT_TRUE(sub->WaitFor([](auto& m) {
    return Has(m, "qvtest/unit-1/status") && Has(m, "qvtest/unit-1/throttling");
  })) << Log();

  broker->Stop();
  ASSERT_TRUE(
      WaitForLog("connection to the broker at 127.0.0.1:" + std::to_string(port()) + " lost"))
      << Log();
  for (uint32_t i = 1; i <= 15; ++i) PostSegment("front", i);
  // The bus went on without the broker.
  ASSERT_TRUE(qvrec::WaitFor([&] { return SegmentsDelivered() == 15; }, 10s));
  ASSERT_TRUE(broker->Start()) << broker->Log();

  const std::string segments = std::string(BASE) + "camera/front/segment";
  ASSERT_TRUE(sub->WaitFor([&](auto& m) { return SegmentFrames(m, segments).size() >= 10; }))
      << Log() << broker->Log() << Dump(sub->Messages());
  std::vector<Received> messages = sub->Messages();
  EXPECT_EQ(SegmentFrames(messages, segments),
            (std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  const Received* dropped = Last(messages, std::string(BASE) + "dropped");
  ASSERT_NE(dropped, nullptr);
  EXPECT_NE(dropped->payload.find("{\"dropped\":5,\"total\":5,"), std::string::npos)
      << dropped->payload;
  // The report comes before what was kept, and "online" before both.
  auto at = [&](const std::string& topic) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const Received& r) { return r.topic == topic; }) -
           messages.begin();
  };
  EXPECT_LT(at(std::string(BASE) + "dropped"), at(segments));
  EXPECT_EQ(CheckPayloads(messages, BASE), "availability,dropped,segment,status,throttling");
  EXPECT_TRUE(WaitForLog("5 messages were dropped from the full queue (5 in all)"));
}

TEST_F(MqttTest, AStalledBrokerNeverHoldsTheBus) {
  StartBroker();
  Subscriber sub(port(), "qvtest/unit-1/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  Start("stats_seconds = 0\nqueue_messages = 50\nkeepalive_seconds = 60\n");
  ASSERT_TRUE(sub.WaitFor([](auto& m) { return Has(m, "qvtest/unit-1/status"); })) << Log();

  broker->Pause();
  constexpr uint32_t POSTS = 2000;
  for (uint32_t i = 1; i <= POSTS; ++i) PostSegment("front", i);
  // Every event reached the other subscriber while the broker read nothing.
  ASSERT_TRUE(qvrec::WaitFor([&] { return SegmentsDelivered() == POSTS; }, 20s))
      << SegmentsDelivered();
  broker->Resume();

  const std::string segments = std::string(BASE) + "camera/front/segment";
  ASSERT_TRUE(sub.WaitFor([&](auto& m) {
    std::vector<int> frames = SegmentFrames(m, segments);
    return !frames.empty() && frames.back() == static_cast<int>(POSTS);
  })) << Log();
  std::vector<Received> messages = sub.Messages();
  std::vector<int> frames = SegmentFrames(messages, segments);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_LE(frames.size(), 50u + 64u);  // the queue and what was on its way
  // What was not published was dropped, and reported once the backlog was
  // through (not once per message that fell out).
  std::vector<int> reports = SegmentFrames(messages, std::string(BASE) + "dropped");
  ASSERT_EQ(reports.size(), 1u) << Dump(messages);
  const Received* dropped = Last(messages, std::string(BASE) + "dropped");
  EXPECT_EQ(dropped->payload.find("\"total\":" + std::to_string(POSTS - frames.size()) + ","),
            dropped->payload.find("\"total\":"))
      << dropped->payload << " with " << frames.size() << " published";
}

TEST_F(MqttTest, ALoginTheBrokerRefusesIsLoggedClearlyAndTheCoreRunsOn) {
  qvrec::WriteText(work / "wrong", "not-the-secret-4711\n");
  qvrec::WriteText(work / "right", "the-secret-0815\n");
  ASSERT_EQ(
      qvrec::Run({"mosquitto_passwd", "-b", "-c", work / "passwd", "recorder", "the-secret-0815"})
          .status,
      0);
  StartBroker("allow_anonymous false\npassword_file " + (work / "passwd") + "\n");
  Start("user = recorder\npassword_file = " + (work / "wrong") + "\n");
  ASSERT_TRUE(
      WaitForLog("refused the connection: Connection Refused: not authorised. (user "
                 "'recorder', password from " +
                 (work / "wrong") + ")"))
      << Log();
  PostSegment("front", 1);
  EXPECT_TRUE(qvrec::WaitFor([&] { return SegmentsDelivered() == 1; }, 10s));
  Stop();
  EXPECT_EQ(Log().find("not-the-secret"), std::string::npos);

  Start("user = recorder\npassword_file = " + (work / "right") + "\n");
  EXPECT_TRUE(WaitForLog("connected to the broker at 127.0.0.1")) << Log();
  EXPECT_EQ(Log().find("the-secret"), std::string::npos);
}

}  // namespace
}  // namespace qvmqtt
