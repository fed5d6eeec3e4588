// The line format of the engine's periodic debug statistics: a time-stamped record of named
// groups of integer counters, printed as one text line for plotting. Paths and senders write them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class CounterRecord {
 public:
  enum ChartType : uint8_t { kLine = 0, kScatter = 1 };
  enum FormatType : uint8_t { kRaw = 0, kJson = 1 };

  using Counters = container::SmallVector<std::pair<std::string, int>, 4>;

  struct CounterGroup {
    std::string name;
    std::string unit;
    Counters counters;
  };

  // A record without groups.
  CounterRecord(std::string description, time::Time time, std::string key, ChartType chart_type,
                FormatType format);

  // Appends the group |name| of |counters| in |unit|.
  void AddCounters(std::string name, std::string unit, Counters counters);

  // Writes "TICKMS[ms] KEY[key] SHOWCHARTS[chart] DESC[description] FORMAT[format] DETAILS: "
  // followed by RawString.
  void ToString(std::ostream& os) const;
  // Writes every group that has counters: "name(a/b): 1/2 unit", separated by ", ".
  void RawString(std::ostream& os) const;

  const std::vector<CounterGroup>& groups() const { return groups_; }

  // ToString followed by a line end.
  friend std::ostream& operator<<(std::ostream& os, const CounterRecord& record) {
    record.ToString(os);
    return os << '\n';
  }

 private:
  std::string description_;
  time::Time time_;
  std::string key_;
  ChartType chart_type_;
  FormatType format_;
  std::vector<CounterGroup> groups_;
};

}  // namespace quaro::kvt
