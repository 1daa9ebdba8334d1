// TLS with certificates made by the test, and the broker's last will when
// the core is killed.
#include <signal.h>

#include <filesystem>

#include "tests/mqtt/mqtt_fixture.h"

namespace qvmqtt {
namespace {

namespace fs = std::filesystem;

// A CA, and a certificate it signed for `name` (with `san`), in `dir`.
void MakeCertificates(const std::string& dir) {
  // ASSERT_EQ leaves only this lambda, so the commands after a failed one still run. The failure
  // stays recorded, which is why the caller asks HasFatalFailure() before it uses the files.
  auto run = [](const std::vector<std::string>& argv) {
    qvrec::Ran ran = qvrec::Run(argv);
    ASSERT_EQ(ran.status, 0) << ran.output;
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> argv) {
    // The key options go right behind the subcommand: "openssl req -x509 ..." becomes "openssl req
    // -newkey ec ... -nodes -x509 ...". With -nodes the key is written unencrypted, so nothing
    // asks for a passphrase.
    argv.insert(argv.begin() + 2, ec.begin(), ec.end());
    run(argv);
  };
  req({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=qvtest CA", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem"});
  // The CA's key and certificate must exist by now, since both rounds sign with them.
  for (std::string name : {"broker", "client"}) {
    req({"openssl", "req", "-subj", "/CN=qvtest " + name, "-keyout", dir + "/" + name + ".key",
         "-out", dir + "/" + name + ".csr"});
    qvrec::WriteText(dir + "/" + name + ".ext", name == "broker" ? "subjectAltName=IP:127.0.0.1\n"
                                                                 : "extendedKeyUsage=clientAuth\n");
    run({"openssl", "x509", "-req", "-days", "2", "-in", dir + "/" + name + ".csr", "-CA",
         dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-extfile",
         dir + "/" + name + ".ext", "-out", dir + "/" + name + ".pem"});
  }
}

TEST_F(MqttTest, TlsWithAClientCertificate) {
  const std::string certs = work / "certs";
  fs::create_directories(certs);
  MakeCertificates(certs);
  if (HasFatalFailure()) return;
  // Chosen before the broker starts, because the number goes into the broker's configuration as
  // well as the module's.
  const int tlsPort = FreePort();
  // The test reads on the plain listener; the module must come in by TLS.
  StartBroker("listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + certs +
              "/ca.pem\ncertfile " + certs + "/broker.pem\nkeyfile " + certs +
              "/broker.key\nrequire_certificate true\n");
  Subscriber sub(port(), "qvtest/#");
  ASSERT_TRUE(sub.WaitSubscribed());

  // Without a client certificate the broker ends the handshake; the module
  // says so and goes on trying.
  Start("ca_file = " + certs + "/ca.pem\nreconnect_max_seconds = 1\n", tlsPort);
  EXPECT_TRUE(WaitForLog("cannot connect to the broker at 127.0.0.1:" + std::to_string(tlsPort)))
      << Log();
  Stop();

  Start("ca_file = " + certs + "/ca.pem\ncert_file = " + certs +
            "/client.pem\nkey_file = " + certs + "/client.key\n",
        tlsPort);
  // Seen on the plain listener, this message shows the whole path: in by TLS, through the broker,
  // out to the subscriber. The first run cannot have sent it, having had no certificate to connect
  // with.
  ASSERT_TRUE(sub.WaitFor([](auto& m) {
    for (const Received& r : m)
      if (r.topic == "qvtest/unit-1/status") return true;
    return false;
  })) << Log();
  EXPECT_NE(
      Log().find("connected to the broker at 127.0.0.1:" + std::to_string(tlsPort) + " (TLS)"),
      std::string::npos);
  PostSegment("front", 7);
  EXPECT_TRUE(sub.WaitFor([](auto& m) {
    for (const Received& r : m)
      if (r.topic == "qvtest/unit-1/camera/front/segment") return true;
    return false;
  }));
}

// The real binary, killed: the broker publishes the last will.
TEST(MqttKill, TheBrokerSaysOfflineWhenTheCoreIsKilled) {
  TempDir dir;
  const int port = FreePort();
  fs::create_directories(dir / "broker");
  Broker broker(dir / "broker",
                "listener " + std::to_string(port) +
                    " 127.0.0.1\n"
                    "allow_anonymous true\n",
                port);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Subscribed to this one topic alone, so the last message received is the current availability.
  Subscriber sub(port, "qvtest/kill-1/availability");
  ASSERT_TRUE(sub.WaitSubscribed());

  const std::string bin = dir / "bin";
  fs::create_directories(bin + "/plugins");
  fs::create_directories(bin + "/conf.d");
  fs::create_directories(dir / "home");
  // Set explicitly because the mode of a new directory depends on the umask: 002 would leave it
  // 0775, writable by the group.
  fs::permissions(bin + "/plugins", fs::perms(0755));
  fs::copy_file(qvrec::ServerBinary(), bin + "/qvServer");
  fs::copy_file(MqttModule(), bin + "/plugins/mqtt.so");
  qvrec::WriteText(bin + "/conf.d/mqtt.conf",
                   "port = " + std::to_string(port) + "\nprefix = qvtest\nserver = kill-1\n");
  // The final argument gives the core a pipe as stdin that stays open; otherwise it would read end
  // of file from /dev/null at once.
  auto core = std::make_unique<Child>(
      std::vector<std::string>{bin + "/qvServer", "--debug"}, dir / "core.log",
      std::vector<std::string>{"HOME=" + (dir / "home")}, bin, true);
  auto last = [&] {
    std::vector<Received> m = sub.Messages();
    return m.empty() ? std::string() : m.back().payload;
  };
  // The broker learns the will when the client connects, so a kill before "online" would leave it
  // nothing to publish.
  ASSERT_TRUE(qvrec::WaitFor([&] { return last() == "online"; }, 20s))
      << qvrec::ReadText(dir / "core.log");
  // SIGKILL cannot be caught, so the core has no chance to say "offline" itself: the message can
  // only come from the broker.
  core->Signal(SIGKILL);
  core->Wait(20s);
  EXPECT_TRUE(qvrec::WaitFor([&] { return last() == "offline"; }, 20s))
      << qvrec::ReadText(dir / "core.log");
}

}  // namespace
}  // namespace qvmqtt
