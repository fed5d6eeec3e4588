// The request strategies of the access-point client: how many UDP-kind and TCP-kind servers each
// attempt of a request asks. A strategy gives (A, B) for attempts 0 to N and (C, D) after; (0, 0)
// ends the request.
#pragma once

#include <map>

#include "transport/access_point/access_point_types.h"

namespace quaro::access_point {

template <int A, int B, int C, int D, int N>
struct AccessPointRequestStrategy {
  // Writes the counts of attempt |attempt| (0 first) to |udp| and |tcp|; nothing when either is
  // null or |attempt| is negative.
  static void GetRequestStrategy(int* udp, int* tcp, int attempt) {
    if (udp == nullptr || tcp == nullptr || attempt < 0) return;
    *udp = attempt <= N ? A : C;
    *tcp = attempt <= N ? B : D;
  }
};

using RequestStrategyFunc = void (*)(int* udp, int* tcp, int attempt);

// The strategy function of each RequestStrategyType (0 to 4); never destroyed (a connection
// thread may still read it while the process exits).
extern const std::map<RequestStrategyType, RequestStrategyFunc>& kStrategyFuncMap;

}  // namespace quaro::access_point
