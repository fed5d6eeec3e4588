// A session's streams by id in insertion order, in a form that survives removals during a walk:
// a walker's cursor that points at an erased entry moves on to the next entry. The map holds a
// counted reference to each stream; the last reference destroys the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

// A counted reference to a stream; the last one ends the stream with its Destroy.
using StreamRef = std::shared_ptr<StreamBase>;

// Wraps a stream made by a factory into the first counted reference to it (null for null).
StreamRef MakeStreamRef(StreamBase* stream);

class StreamMap {
 public:
  StreamMap() = default;
  StreamMap(const StreamMap&) = delete;
  StreamMap& operator=(const StreamMap&) = delete;

  // Puts |stream| under |id| at the end of the order, replacing any entry under |id|.
  void Add(uint16_t id, StreamRef stream);
  // Removes the entry under |id|; false when there was none.
  bool Erase(uint16_t id);
  // Removes the entry under |id| and returns its stream; null when there was none.
  StreamRef Move(uint16_t id);
  // The stream under |id|, or null.
  StreamBase* Find(uint16_t id) const;
  // The counted reference under |id|, or null.
  StreamRef FindRef(uint16_t id) const;
  bool Contains(uint16_t id) const { return index_.count(id) != 0; }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  // Calls |visit| for every entry in order; |visit| may add, erase or move any entry, the
  // current one included, and every remaining entry is still visited exactly once.
  void ForEach(const std::function<void(uint16_t, const StreamRef&)>& visit);
  // Removes every entry.
  void Clear();

 private:
  struct Entry {
    uint16_t id;
    StreamRef stream;
  };
  using List = std::list<Entry>;
  struct Cursor {
    List::iterator position;
    bool moved = false;
  };

  void EraseAt(List::iterator position);

  List order_;
  std::unordered_map<uint16_t, List::iterator> index_;
  std::list<Cursor*> cursors_;
};

}  // namespace quaro::kvt
