#include "protocol/Meta.h"

#include <ctime>
#include <mutex>

#include "protocol/MUCBody.h"
#include "protocol/MessageBody.h"
#include "protocol/RosterBody.h"
#include "protocol/StatisticsBody.h"
#include "protocol/util/Mutex.h"

namespace tenvik::protocol {
namespace {

// Never destroyed: a worker thread, or an at-exit function of the host's registered before the
// first id was made, may still make an id while the process exits.
util::Mutex& idLock() {
  static util::Mutex& lock = *new util::Mutex;
  return lock;
}
uint16_t idBase = 0;
bool idBaseMade = false;
uint64_t idSequence = 1;

const char* nameSpaceName(int ns) {
  static const char* const kNames[] = {"STATISTIC", "CHAT",   "MUC",  "ROSTER",
                                       "CONFERENCE", "NOTIFY", "QUERY"};
  return ns >= 0 && ns <= 6 ? kNames[ns] : nullptr;
}

}  // namespace

Meta::Meta(const pb::Meta& pb) : pb_(std::make_unique<pb::Meta>(pb)) { parseExts(); }

Meta::Meta(pb::Meta&& pb) : pb_(std::make_unique<pb::Meta>(std::move(pb))) { parseExts(); }

Meta::Meta(NameSpace ns) : pb_(std::make_unique<pb::Meta>()) {
  if (pb::Meta_NameSpace_IsValid(ns)) pb_->set_ns(static_cast<pb::Meta::NameSpace>(ns));
  pb_->set_id(generateId());
}

Meta::~Meta() { cleanExt(); }

uint64_t Meta::generateId() {
  std::lock_guard guard(idLock());
  // A flag rather than "base is 0": a base that happens to be 0 must not be made again later.
  if (!idBaseMade) {
    idBaseMade = true;
    // Bits 4-7 come from where the counter lives, bits 0-3 from the start time: the low byte
    // stays the same for the life of the process.
    const auto address = reinterpret_cast<uintptr_t>(&idSequence);
    const auto seconds = static_cast<uint64_t>(std::time(nullptr));
    idBase = static_cast<uint16_t>((address & 0xF0u) | (seconds & 0x0Fu));
  }
  const uint64_t sequence = idSequence++;
  return (sequence << 8) | idBase;
}

void Meta::parseExts() {
  for (const auto& ext : pb_->ext()) exts_.push_back(std::make_unique<KeyValue>(ext));
}

void Meta::cleanExt() {
  pb_->clear_ext();
  exts_.clear();
}

std::unique_ptr<pb::Meta> Meta::clone() const { return std::make_unique<pb::Meta>(*pb_); }

void Meta::setFrom(const JID& from) { *pb_->mutable_from() = from.pb(); }

void Meta::setTo(const JID& to) { *pb_->mutable_to() = to.pb(); }

void Meta::setRouteType(RouteType type) {
  if (pb::Meta_RouteType_IsValid(type)) pb_->set_routetype(static_cast<pb::Meta::RouteType>(type));
}

void Meta::setReceiverList(const std::vector<std::string>& users) {
  pb_->clear_directed_users();
  for (const auto& user : users) pb_->add_directed_users(user);
}

std::vector<std::string> Meta::receiverList() const {
  return {pb_->directed_users().begin(), pb_->directed_users().end()};
}

void Meta::addExt(std::unique_ptr<KeyValue> ext) {
  if (!ext) return;
  *pb_->add_ext() = ext->pb();
  exts_.push_back(std::move(ext));
}

std::string Meta::toString() {
  startObj();
  if (pb_->has_id()) {
    setProperty("id");
    setValue(static_cast<unsigned long long>(pb_->id()));
  }
  if (pb_->has_from()) {
    setProperty("from");
    setValue(from().full());
  }
  if (pb_->has_to()) {
    setProperty("to");
    setValue(to().full());
  }
  if (pb_->has_timestamp()) {
    setProperty("timestamp");
    setValue(static_cast<unsigned long long>(pb_->timestamp()));
  }
  if (pb_->has_ns()) {
    setProperty("ns");
    setEnumValue(nameSpaceName(pb_->ns()), static_cast<int>(pb_->ns()));
  }
  if (pb_->has_payload()) {
    setProperty("payload");
    setValue(payloadToString());
  }
  if (pb_->has_routetype()) {
    setProperty("routeType");
    setValue(static_cast<int>(pb_->routetype()));
  }
  if (!exts_.empty()) {
    setProperty("exts");
    startArray();
    for (const auto& ext : exts_) setValue(ext->toString());
    endArray();
  }
  if (pb_->has_meta()) {
    setProperty("meta");
    setValue(pb_->meta());
  }
  if (pb_->directed_users_size() > 0) {
    setProperty("receiverList");
    startArray();
    for (const auto& user : pb_->directed_users()) setValue(user);
    endArray();
  }
  endObj();
  return BaseNode::toString();
}

std::string Meta::payloadToString() {
  if (!pb_->has_ns() || !pb_->has_payload()) return {};
  switch (pb_->ns()) {
    case pb::Meta::STATISTIC:
      return StatisticsBody(pb_->payload()).toString();
    case pb::Meta::CHAT: {
      MessageBody body;
      // A payload that does not parse prints what the parse gave.
      (void)body.parseFromString(pb_->payload());
      return body.toString();
    }
    case pb::Meta::MUC: {
      MUCBody body;
      // A payload that does not parse prints what the parse gave.
      (void)body.parseFromString(pb_->payload());
      return body.toString();
    }
    case pb::Meta::ROSTER: {
      RosterBody body;
      // A payload that does not parse prints what the parse gave.
      (void)body.parseFromString(pb_->payload());
      return body.toString();
    }
    case pb::Meta::NOTIFY:
    case pb::Meta::QUERY:
      return pb_->payload();
    default:
      return {};
  }
}

}  // namespace tenvik::protocol
