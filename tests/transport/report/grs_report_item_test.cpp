// The second record of the report family: its defaults, its wire order and its equality.
#include "transport/report/grs_report_item.h"

#include <gtest/gtest.h>

#include <string>

namespace quaro::base::grs::test {
namespace {

TEST(GRSReportItemTest, DefaultItemAndWireOrder) {
  GRSReportItem item;
  EXPECT_EQ(item.first, 1);
  EXPECT_EQ(item.second, 7);
  item.third = 0x0102030405060708ull;
  item.text = "hi";
  item.values = {1, 2, 3, 4};
  commons::packer out;
  item.Pack(out);
  // Written field by field: length 42, u16 1, u16 7, u64, u64 0, "hi", four u32.
  const uint8_t expected[] = {42, 0, 1, 0, 7, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                              2,  0, 'h', 'i', 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  ASSERT_EQ(out.length(), sizeof(expected));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()),
            std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));

  commons::unpacker in(out.data() + 2, out.length() - 2);
  GRSReportItem read;
  in >> read;
  EXPECT_TRUE(in.good());
  EXPECT_EQ(read, item);
  read.values[3] = 5;
  EXPECT_FALSE(read == item);
}

}  // namespace
}  // namespace quaro::base::grs::test
