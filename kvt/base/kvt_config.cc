/*
 * Prints, merges, encodes and decodes option records by walking each record's ForEachIndexed list
 * with a generic visitor, so a newly listed member is handled without a new branch as long as its
 * type is known here. Compile-time checks on the member type choose between optionals,
 * sub-records, lists and plain values, and the helpers recurse through sub-records. For the wire,
 * a record is flattened into integer key and value pairs held by an Options object; decoding looks
 * the same keys up again, so encoder and decoder must derive keys alike.
 */
#include "kvt/base/kvt_config.h"

#include <sstream>
#include <type_traits>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/options.h"

namespace quaro::kvt {

namespace {

using Duration = KvtConfig::Duration;

// The top-level sub-records that never travel to the peer.
bool IsNeverCarried(int top_level_index) { return top_level_index >= 39 && top_level_index <= 41; }

// A value that no VarInt62 holds: SetOption refuses it, failing the encoding.
constexpr uint64_t kUnencodable = uint64_t{1} << 62;

// Never run for its effect: it only gives the OptionRecord concept a callable to test
// ForEachIndexed with.
struct AnyMemberVisitor {
  template <typename Member>
  void operator()(int, const char*, Member) const {}
};

// A type counts as a sub-record when it has a static ForEachIndexed, so a new nested record needs
// no registration here.
template <typename T>
concept OptionRecord = requires { T::ForEachIndexed(AnyMemberVisitor{}); };

template <typename T>
struct IsOptionalT : std::false_type {};
template <typename T>
struct IsOptionalT<Optional<T>> : std::true_type {};
template <typename T>
constexpr bool kIsOptional = IsOptionalT<T>::value;

template <typename T>
struct IsVectorT : std::false_type {};
template <typename T>
struct IsVectorT<std::vector<T>> : std::true_type {};
template <typename T>
constexpr bool kIsVector = IsVectorT<T>::value;

// --- Printing ---

template <typename T>
std::string FormatValue(const T& value) {
  // bool has to be tested before the integral branch, since it is an integral type too and would
  // print as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value)));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::ostringstream text;
    text << value;
    return text.str();
  } else if constexpr (std::is_same_v<T, Duration>) {
    // Whole milliseconds, truncated: 1500 microseconds print as "1".
    return std::to_string(value.ToMicroseconds() / 1000);
  } else if constexpr (std::is_same_v<T, Bandwidth>) {
    return std::to_string(value.ToKBitsPerSecond()) + " kbps";
  } else {
    // A member type with no branch above stops the build here instead of printing something wrong.
    static_assert(std::is_same_v<T, std::string>);
    return value;
  }
}

// Declared ahead because PrintMember and this helper call each other for nested records.
template <typename Record>
void DebugStringHelper(std::string& out, const Record& record);

template <typename T>
void PrintMember(std::string& out, const char* name, const T& value) {
  if constexpr (kIsOptional<T>) {
    if (value.has_value()) PrintMember(out, name, *value);
  } else if constexpr (OptionRecord<T>) {
    // The sub-record's own name is dropped; its members appear in the output as if they stood in
    // the parent.
    DebugStringHelper(out, value);
  } else if constexpr (kIsVector<T>) {
    // Every element repeats the list's name, except that elements which are records print their
    // own member names.
    for (const auto& element : value) PrintMember(out, name, element);
  } else {
    out.append(name).append(":").append(FormatValue(value)).append(", ");
  }
}

template <typename Record>
void DebugStringHelper(std::string& out, const Record& record) {
  Record::ForEachIndexed([&](int, const char* name, auto member) { PrintMember(out, name, record.*member); });
}

// --- Wire conversions ---

template <typename T>
uint64_t EncodeValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Single-precision product truncated to an integer; negative, NaN and huge values cannot be
    // sent (converting them to an unsigned integer would be undefined).
    const float scaled = value * 100.0f;
    // The negated comparison also catches NaN, for which every ordered comparison is false. A gain
    // of 1.25 gives 125 and is sent.
    if (!(scaled >= 0.0f) || scaled >= static_cast<float>(kUnencodable)) return kUnencodable;
    return static_cast<uint64_t>(scaled);
  } else if constexpr (std::is_same_v<T, Duration>) {
    // The wire carries whole milliseconds, so a remainder below one millisecond is lost. Minus
    // 1000 microseconds becomes -1, which the cast turns into a number far above the VarInt62
    // limit.
    return static_cast<uint64_t>(value.ToMicroseconds() / 1000);
  } else {
    static_assert(std::is_same_v<T, Bandwidth>);
    return static_cast<uint64_t>(value.ToKBitsPerSecond());
  }
}

template <typename T>
T DecodeValue(uint64_t wire) {
  if constexpr (std::is_same_v<T, bool>) {
    return wire != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(wire));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(wire);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Undoes the encoder's scaling: 125 becomes 1.25. Digits beyond the second decimal place were
    // already cut off when encoding.
    return static_cast<T>(wire) / 100.0f;
  } else if constexpr (std::is_same_v<T, Duration>) {
    // Milliseconds back to microseconds; the 64-bit product wraps.
    return Duration::FromMicroseconds(static_cast<int64_t>(wire * 1000));
  } else {
    static_assert(std::is_same_v<T, Bandwidth>);
    const auto bps = static_cast<int64_t>(wire * 1000);
    // A large wire value can turn negative in the multiplication and cast; such a rate is taken as
    // 0.
    return Bandwidth::FromBitsPerSecond(bps < 0 ? 0 : bps);
  }
}

template <typename Record>
bool SetOptionHelper(const Record& record, uint64_t parent_key, Options* options);

template <typename T>
bool EncodeMember(const T& value, uint64_t key, Options* options) {
  if constexpr (kIsOptional<T>) {
    // An unset option adds no entry and counts as success, which lets the decoder tell unset from
    // zero.
    return !value.has_value() || EncodeMember(*value, key, options);
  } else if constexpr (OptionRecord<T>) {
    // A sub-record travels as a marker entry followed by its own options.
    return options->SetOption(key, 1) && SetOptionHelper(value, key, options);
  } else if constexpr (kIsVector<T> || std::is_same_v<T, std::string>) {
    return true;  // lists and texts belong to sub-records that never travel
  } else {
    return options->SetOption(key, EncodeValue(value));
  }
}

template <typename Record>
bool SetOptionHelper(const Record& record, uint64_t parent_key, Options* options) {
  bool ok = true;
  Record::ForEachIndexed([&](int index, const char*, auto member) {
    // ForEachIndexed cannot be stopped early, so after a failure the remaining visits do nothing.
    // The index test applies only at the top level, where parent_key is 0.
    if (!ok || (parent_key == 0 && IsNeverCarried(index))) return;
    // Each nesting level shifts the key by one byte: probe_config is 42, its probe_bandwidth 42 *
    // 256 + 0 = 10752, and max_probe_bandwidth in that 10752 * 256 + 1 = 2752513. Indexes must
    // stay below 256 or keys collide, and top-level index 0 must not become a sub-record, because
    // its key 0 would make its members look top-level.
    ok = EncodeMember(record.*member, parent_key * 256 + static_cast<uint64_t>(index), options);
  });
  return ok;
}

template <typename Record>
void GetOptionHelper(Record& record, uint64_t parent_key, const Options& options);

template <typename T>
void DecodeMember(T& value, uint64_t key, const Options& options) {
  if constexpr (kIsOptional<T>) {
    using Inner = typename T::value_type;
    const std::optional<uint64_t> wire = options.GetOption(key);
    // Without an entry the current value stays, so decoding lays the received options over the
    // record.
    if (!wire.has_value()) return;
    if constexpr (OptionRecord<Inner>) {
      // A carried sub-record replaces the record's whole.
      Inner fresh{};
      // Starting from an empty record leaves options the sender had unset as unset, rather than
      // mixing in old values.
      GetOptionHelper(fresh, key, options);
      value = std::move(fresh);
    } else if constexpr (!kIsVector<Inner> && !std::is_same_v<Inner, std::string>) {
      value = DecodeValue<Inner>(*wire);
    }
  } else if constexpr (!OptionRecord<T> && !kIsVector<T> && !std::is_same_v<T, std::string>) {
    // A plain member of a carried sub-record: missing counts as 0.
    value = DecodeValue<T>(options.GetOption(key).value_or(0));
  }
}

template <typename Record>
void GetOptionHelper(Record& record, uint64_t parent_key, const Options& options) {
  Record::ForEachIndexed([&](int index, const char*, auto member) {
    // Mirrors the encoder's skip, so entries under these keys in received bytes cannot change the
    // local crypto, proof source or builder options.
    if (parent_key == 0 && IsNeverCarried(index)) return;
    DecodeMember(record.*member, parent_key * 256 + static_cast<uint64_t>(index), options);
  });
}

template <typename Record>
void MergeHelper(Record& into, const Record& from) {
  Record::ForEachIndexed([&](int, const char*, auto member) {
    // The member type is a const reference here; the qualifiers must be stripped or the optional
    // trait would not match.
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(from.*member)>>) {
      // Assigns the whole optional without recursing: a probe_config with one option set also
      // clears the other probe options of the target. Unindexed members inside a sub-record are
      // copied along with it.
      if ((from.*member).has_value()) into.*member = from.*member;
    }
  });
}

}  // namespace

void KvtConfig::BuilderConfig::Merge(const BuilderConfig& other) { MergeHelper(*this, other); }

void KvtConfig::Merge(const KvtConfig& other) { MergeHelper(*this, other); }

std::string KvtConfig::ToDebugString() const {
  std::string out;
  DebugStringHelper(out, *this);
  return out;
}

// Static and engine-wide: it changes the log mode for everyone, not just for holders of one
// record.
void KvtConfig::EnableLog(bool enable) { SetLogMode(enable ? kKvtLogOn : kKvtLogOff); }

bool KvtConfig::SerializeTo(std::vector<uint8_t>* out) const {
  if (out == nullptr) return false;
  Options options;
  if (!SetOptionHelper(*this, 0, &options)) return false;
  // Built in a local vector so that a failed encoding leaves the caller's bytes alone.
  std::vector<uint8_t> bytes;
  if (!options.SerializeTo(&bytes)) return false;
  *out = std::move(bytes);
  return true;
}

bool KvtConfig::SerializeFrom(const std::vector<uint8_t>& bytes) {
  Options options;
  // Parsing finishes before any member is written, which keeps the record unchanged on failure.
  if (!options.SerializeFrom(bytes)) return false;
  GetOptionHelper(*this, 0, options);
  return true;
}

KvtConfig KvtConfig::DefaultWiredNetworkConfig() {
  // Options not assigned below stay unset, so Merge with this record as the argument leaves them
  // alone in the target.
  KvtConfig config;
  config.enable_loss_differentiation = false;
  config.enable_abnormal_network_detection = false;
  config.enable_bandwidth_limit_detection = false;
  config.enable_traffic_policing_detection = false;
  config.enable_traffic_shaping_detection = false;
  config.priority_type = PriorityInfoType::kFairPacketsPriorityInfo;
  config.pacing_granularity = Duration::FromMilliseconds(10);
  config.min_pacing_rate = Bandwidth::FromKBitsPerSecond(100);
  config.congestion_control_priv_flag = 320;
  config.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(5000);
  config.adaptive_choosing_congestion_control = true;
  config.default_ack_ack = false;
  config.enable_dynamic_ack_ack = false;
  config.default_ack_delay = Duration::FromMilliseconds(25);
  config.ack_delay_type = AckDelayAlgorithmType::kConst;
  config.enable_ack_aggregation_when_piggybacking = true;
  config.enable_stream_traffic_stats = false;
  config.link_stats_packet_count = 100;
  return config;
}

KvtConfig KvtConfig::DefaultBackgroundTransportConfig() {
  KvtConfig config;
  config.priority_type = PriorityInfoType::kFairPacketsPriorityInfo;
  config.low_resolution_timer_interval = Duration::FromSeconds(1);
  config.high_resolution_timer_interval = Duration::FromMilliseconds(300);
  config.update_stats_interval = Duration::FromSeconds(2);
  // Infinite is a set value and differs from leaving the option out, which would keep the
  // consumer's own default interval.
  config.ping_interval = Duration::Infinite();
  config.congestion_feedback_interval = Duration::Infinite();
  config.default_ack_ack = false;
  config.enable_dynamic_ack_ack = false;
  config.pacing_granularity = Duration::FromMilliseconds(10);
  return config;
}

}  // namespace quaro::kvt
