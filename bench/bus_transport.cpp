// The bus under test: events go in through the host callback, exactly as a
// module posts them, and come out of the subscriber modules' Write.
#include <cstring>

#include "bench/bus_rig.h"
#include "bench/transport.h"
#include "bus/host_callback.h"
#include "core/core.h"

namespace {

constexpr uint32_t BENCH_TYPE = 0x00000042;  // class bits clear: never a counted event

class BusTransport : public Transport {
 public:
  explicit BusTransport(std::vector<BenchReceiver*>& receivers) : busRig(receivers) {}
  const BusRig& rig() const { return busRig; }

  bool Post(int producer, uint32_t seq, const uint8_t* payload, uint32_t length) override {
    EventRecord event;
    std::memset(&event, 0, sizeof event);
    event.header = {sizeof(EventRecord), 1};
    event.length = length;
    event.data = const_cast<uint8_t*>(payload);
    event.sender = 0x1000 + static_cast<uint32_t>(producer);
    event.flags = EVENT_SELECT_0;
    event.type = BENCH_TYPE;
    const BenchTag tag = {static_cast<uint32_t>(producer), seq};
    std::memcpy(event.details, &tag, sizeof tag);
    EventReply reply = {{sizeof(EventReply), 1}, 0};
    host::HostCallback(&event, &reply);
    return reply.result == POST_ACCEPTED;
  }

 private:
  BusRig busRig;
};

}  // namespace

std::unique_ptr<Transport> MakeBusTransport(const Cell&, std::vector<BenchReceiver*>& receivers,
                                            std::string& error) {
  auto transport = std::make_unique<BusTransport>(receivers);
  if (!transport->rig().ok()) {
    error = transport->rig().error();
    return nullptr;
  }
  return transport;
}
