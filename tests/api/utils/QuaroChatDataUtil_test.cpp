#include "api/utils/QuaroChatDataUtil.h"

#include <gtest/gtest.h>

#include "foundation/XQEncryptUtils.h"

namespace quaro {
namespace {

TEST(QuaroChatDataUtilTest, WritesSameTextAsCoreCryptoInterface) {
  const std::string data(100, '\x9c');
  for (const long width : {0L, 4L, 64L, 76L, 1L << 40}) {
    EXPECT_EQ(QuaroChatDataUtil::base64EncodedString(data, width),
              tenvik::XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                                data.size(), width > 1000 ? 1 << 30 : static_cast<int>(width)))
        << width;
  }
  EXPECT_EQ(QuaroChatDataUtil::base64EncodedString("foobar", 4), "Zm9v\r\nYmFy\r\n");
}

}  // namespace
}  // namespace quaro
