// Reaches the private state of a sent-packet manager for tests.
#pragma once

#include <cstdint>

#include "kvt/network/sent_packet_manager.h"

namespace quaro::kvt::test {

class SentPacketManagerPeer {
 public:
  // Makes |manager| act as though it had numbered |count| packets under its current key.
  static void set_packets_under_key(SentPacketManager* manager, uint32_t count) {
    manager->packets_under_key_ = count;
  }
};

}  // namespace quaro::kvt::test
