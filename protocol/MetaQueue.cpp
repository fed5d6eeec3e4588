/*
 * Gives the wrapper value semantics: copying duplicates the schema message, so changing one
 * wrapper's message leaves the other's untouched.
 */
#include "protocol/MetaQueue.h"

namespace tenvik::protocol {

MetaQueue::MetaQueue(const pb::MetaQueue& pb) : pb_(std::make_unique<pb::MetaQueue>(pb)) {}

MetaQueue::MetaQueue(const MetaQueue& other)
    : pb_(std::make_unique<pb::MetaQueue>(*other.pb_)) {}

MetaQueue& MetaQueue::operator=(const MetaQueue& other) {
  if (this != &other) *pb_ = *other.pb_;
  return *this;
}

MetaQueue::~MetaQueue() = default;

}  // namespace tenvik::protocol
