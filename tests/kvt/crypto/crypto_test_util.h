// Small helpers of the kvt crypto tests: hex text to bytes and back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "transport/base/string_utils.h"

namespace quaro::kvt::test {

// The bytes of the hex text |hex| (spaces allowed between bytes).
inline std::string Hex(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  std::string out;
  EXPECT_TRUE(base::HexStringToBinary(digits, &out)) << hex;
  return out;
}

// The lower-case hex text of |bytes|.
inline std::string ToHex(std::string_view bytes) {
  return base::BinaryToHexString(bytes.data(), bytes.size());
}

}  // namespace quaro::kvt::test
