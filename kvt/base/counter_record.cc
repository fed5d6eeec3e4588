/*
 * Collects named counter groups in the order they are added and prints them as one line of text, a
 * fixed header from ToString followed by the groups from RawString.
 */
#include "kvt/base/counter_record.h"

namespace quaro::kvt {

CounterRecord::CounterRecord(std::string description, time::Time time, std::string key, ChartType chart_type,
                             FormatType format)
    : description_(std::move(description)), time_(time), key_(std::move(key)), chart_type_(chart_type), format_(format) {}

void CounterRecord::AddCounters(std::string name, std::string unit, Counters counters) {
  groups_.push_back({std::move(name), std::move(unit), std::move(counters)});
}

void CounterRecord::ToString(std::ostream& os) const {
  // A value outside the enum prints as empty brackets, so the header keeps its shape.
  const char* chart = chart_type_ == kLine ? "line" : chart_type_ == kScatter ? "scatter" : "";
  const char* format = format_ == kRaw ? "raw" : format_ == kJson ? "json" : "";
  os << "TICKMS[" << time_.ToMilliseconds() << "] KEY[" << key_ << "] SHOWCHARTS[" << chart << "] DESC["
     << description_ << "] FORMAT[" << format << "] DETAILS: ";
  RawString(os);
}

void CounterRecord::RawString(std::ostream& os) const {
  bool first = true;
  for (const CounterGroup& group : groups_) {
    // Skipped before the separator is written, so an empty group leaves no stray ", " behind.
    if (group.counters.empty()) continue;
    if (!first) os << ", ";
    first = false;
    std::string names;
    std::string values;
    for (size_t i = 0; i < group.counters.size(); ++i) {
      if (i != 0) {
        names += "/";
        values += "/";
      }
      names += group.counters[i].first;
      values += std::to_string(group.counters[i].second);
    }
    os << group.name;
    // The parentheses go away only when the joined names are empty, as with a single unnamed
    // counter: "name: 5". Two unnamed counters still join to "/" and print "name(/): 1/2".
    if (!names.empty()) {
      os << "(" << names << "): ";
    } else {
      os << ": ";
    }
    os << values;
    if (!group.unit.empty()) os << " " << group.unit;
  }
}

}  // namespace quaro::kvt
