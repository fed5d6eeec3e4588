#include "kvt/network/stream_map.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

StreamRef MakeStreamRef(StreamBase* stream) {
  if (stream == nullptr) return nullptr;
  return StreamRef(stream, [](StreamBase* s) { s->Destroy(); });
}

void StreamMap::Add(uint16_t id, StreamRef stream) {
  const auto found = index_.find(id);
  if (found != index_.end()) EraseAt(found->second);
  order_.push_back(Entry{id, std::move(stream)});
  const bool inserted = index_.emplace(id, std::prev(order_.end())).second;
  if (!inserted) {
    KVT_LOG(logging::kFatal) << "Check failed: res.second" << "Map and list are inconsistent";
  }
}

bool StreamMap::Erase(uint16_t id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  EraseAt(found->second);
  return true;
}

StreamRef StreamMap::Move(uint16_t id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return nullptr;
  StreamRef stream = std::move(found->second->stream);
  EraseAt(found->second);
  return stream;
}

StreamBase* StreamMap::Find(uint16_t id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second->stream.get();
}

StreamRef StreamMap::FindRef(uint16_t id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second->stream;
}

void StreamMap::EraseAt(List::iterator position) {
  const auto found = index_.find(position->id);
  if (found == index_.end() || found->second != position) {
    KVT_LOG(logging::kFatal) << "Check failed: found->second.iter == position"
                             << "Inconsisent iterator for map and list, or the iterator is invalid.";
  } else {
    index_.erase(found);
  }
  const List::iterator next = std::next(position);
  for (Cursor* cursor : cursors_) {
    if (cursor->position == position) {
      cursor->position = next;
      cursor->moved = true;
    }
  }
  // The stream may be destroyed here; take it out of the list first so that a re-entrant call
  // sees a consistent map.
  StreamRef stream = std::move(position->stream);
  order_.erase(position);
  stream.reset();
}

void StreamMap::ForEach(const std::function<void(uint16_t, const StreamRef&)>& visit) {
  Cursor cursor{order_.begin(), false};
  cursors_.push_back(&cursor);
  const auto registered = std::prev(cursors_.end());
  while (cursor.position != order_.end()) {
    cursor.moved = false;
    const uint16_t id = cursor.position->id;
    const StreamRef stream = cursor.position->stream;
    visit(id, stream);
    if (!cursor.moved && cursor.position != order_.end()) ++cursor.position;
  }
  cursors_.erase(registered);
}

void StreamMap::Clear() {
  while (!order_.empty()) EraseAt(order_.begin());
}

}  // namespace quaro::kvt
