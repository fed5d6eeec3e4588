/*
 * Checks the text form of a counter record, both the bare list of counter groups and the full line
 * with its header fields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kvt/base/counter_record.h"

namespace quaro::kvt::test {
namespace {

std::string Raw(const CounterRecord& record) {
  std::ostringstream text;
  record.RawString(text);
  return text.str();
}

TEST(CounterRecordTest, PrintsGroupsWithNamesValuesAndUnits) {
  CounterRecord record("rates", time::Time::FromMicroseconds(1234567), "path0", CounterRecord::kLine,
                       CounterRecord::kRaw);
  // A group whose single counter has no name prints without the parenthesised name list.
  record.AddCounters("peer lost", "%", {{"", 5}});
  // A group without counters leaves no trace, not even a separator.
  record.AddCounters("empty", "x", {});
  record.AddCounters("bw", "kbps", {{"a", 1}, {"b", 2}});
  EXPECT_EQ(Raw(record), "peer lost: 5 %, bw(a/b): 1/2 kbps");
  std::ostringstream line;
  line << record;
  // The time is cut to whole milliseconds, 1234567 us to 1234, and the stream operator ends the
  // line.
  EXPECT_EQ(line.str(),
            "TICKMS[1234] KEY[path0] SHOWCHARTS[line] DESC[rates] FORMAT[raw] DETAILS: peer lost: 5 %, bw(a/b): "
            "1/2 kbps\n");
}

TEST(CounterRecordTest, RecordWithoutGroupsHasNoDetails) {
  CounterRecord record("d", time::Time::Zero(), "k", CounterRecord::kScatter, CounterRecord::kJson);
  std::ostringstream line;
  record.ToString(line);
  // Unlike the stream operator, ToString adds no newline.
  EXPECT_EQ(line.str(), "TICKMS[0] KEY[k] SHOWCHARTS[scatter] DESC[d] FORMAT[json] DETAILS: ");
}

}  // namespace
}  // namespace quaro::kvt::test
