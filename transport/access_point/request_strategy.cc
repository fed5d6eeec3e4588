/*
 * Maps each strategy type to a template instance whose five numbers fix its attempts, so type 4
 * asks 3 UDP-kind and 1 TCP-kind servers in attempts 0 to 2 and gets (0, 0) from attempt 3.
 */
#include "transport/access_point/request_strategy.h"

namespace quaro::access_point {

const std::map<RequestStrategyType, RequestStrategyFunc>& kStrategyFuncMap =
    *new const std::map<RequestStrategyType, RequestStrategyFunc>{
    {0, &AccessPointRequestStrategy<3, 1, 1, 1, 0>::GetRequestStrategy},
    {1, &AccessPointRequestStrategy<3, 1, 0, 0, 10>::GetRequestStrategy},
    {2, &AccessPointRequestStrategy<3, 1, 1, 1, 10>::GetRequestStrategy},
    {3, &AccessPointRequestStrategy<1, 1, 1, 1, 10>::GetRequestStrategy},
    {4, &AccessPointRequestStrategy<3, 1, 0, 0, 2>::GetRequestStrategy},
};

}  // namespace quaro::access_point
