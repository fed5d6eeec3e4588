// The random source of the access-point side of the transport library: one 64-bit Mersenne
// Twister for the process, made and seeded on first use. Used for the first port of a server
// selection and the first operation id of an access-point manager.
#pragma once

#include <cstdint>
#include <random>

namespace quaro::transport {

// The process-wide generator, seeded once from the system's random device and the clock.
std::mt19937_64& getRndGenerator();
// A number drawn uniformly from |low| to |high| inclusive; |low| when |high| is not above it.
uint64_t getUniformRandomNum(uint64_t low, uint64_t high);

}  // namespace quaro::transport
