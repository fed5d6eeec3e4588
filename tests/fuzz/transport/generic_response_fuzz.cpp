// Feeds arbitrary bytes to the access point's receive path: the bytes are cut into packets as a
// transport offers them, each packet with the answer uri is read as an access-point answer as far
// as it goes, and an answer that packs again must read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/access_point/connection_response.h"
#include "transport/access_point/utils.h"
#include "transport/commons/packer.h"
#include "transport/transport/network_packet_observer.h"

namespace {

using quaro::access_point::ConnectionResponse;
using quaro::access_point::protocol::GenericResponse;

bool SameFields(const GenericResponse& a, const GenericResponse& b) {
  return a.opId == b.opId && a.serviceId == b.serviceId && a.auxValue1 == b.auxValue1 && a.auxValue2 == b.auxValue2 &&
         a.code == b.code && a.wanIpBytes == b.wanIpBytes && a.detail == b.detail && a.body.uri == b.body.uri &&
         a.body.payload == b.body.payload;
}

class AnswerReader : public quaro::transport::INetworkPacketObserver {
 public:
  void OnConnect(quaro::transport::INetworkTransport*, bool) override {}
  void OnError(quaro::transport::INetworkTransport*, quaro::transport::TransportErrorType) override {}
  void OnPacket(quaro::transport::INetworkTransport*, quaro::commons::unpacker& in, uint16_t, uint16_t uri) override {
    if (uri != GenericResponse::kUri) return;
    ConnectionResponse response;
    response.unmarshall(in);
    response.wanIp = quaro::commons::ip::from_vector(response.wanIpBytes);
    int service_type = 0;
    int error = 0;
    quaro::access_point::Utils::GetServiceTypeAndError(response.code, &service_type, &error);
    (void)quaro::access_point::Utils::GetResponseDescription(false, response);
    (void)quaro::access_point::Utils::ParseNat64Prefix(response.server, response.wanIp);

    quaro::commons::packer out;
    response.pack(out);
    if (!out.good()) return;
    quaro::commons::unpacker again(out.data(), out.length());
    again.set_position(2);
    GenericResponse reread;
    reread.unmarshall(again);
    if (!again.good() || !SameFields(response, reread)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnswerReader reader;
  std::string rest(reinterpret_cast<const char*>(data), size);
  // Offer the rest again after every packet, as a transport does with unconsumed bytes.
  while (!rest.empty()) {
    const int used = reader.OnData(nullptr, rest.data(), rest.size());
    if (used < 0 || static_cast<size_t>(used) > rest.size()) std::abort();
    if (used == 0) break;
    rest.erase(0, static_cast<size_t>(used));
  }
  return 0;
}
