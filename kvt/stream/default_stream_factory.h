// The engine's stream factory: turns a stream type id (its low byte) into a stream kind with its
// writer or reader, its stream-header serializer and its settings, optionally letting an owner
// tune the outgoing reliable and unreliable streams per type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvt/stream/reliable_stream.h"
#include "kvt/stream/stream_factory_interface.h"
#include "kvt/stream/stream_serializer_interface.h"
#include "kvt/stream/unreliable_stream.h"

namespace quaro::kvt {

class DefaultStreamFactory : public StreamFactoryInterface {
 public:
  static constexpr uint32_t kMaxStreamHeaderSize = 50;
  static constexpr uint8_t kMaxStreamType = 9;

  // Lets an owner tune outgoing streams per type: reliable types 2, 4 and 6, unreliable types
  // 0, 5 and 7.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Adjusts |config| of an outgoing reliable stream of |type| made with the caller's |value|.
    virtual void AdjustReliableConfig(uint8_t type, uint64_t value, ReliableStream::Config* config) = 0;
    // Adjusts |config| of an outgoing unreliable stream of |type| made with the caller's |value|.
    virtual void AdjustUnreliableConfig(uint8_t type, uint64_t value, UnreliableStream::Config* config) = 0;
  };

  // A factory consulting |delegate| (may be null; not owned).
  explicit DefaultStreamFactory(Delegate* delegate = nullptr) : delegate_(delegate) {}
  DefaultStreamFactory(const DefaultStreamFactory&) = delete;
  DefaultStreamFactory& operator=(const DefaultStreamFactory&) = delete;

  StreamBase* CreateStream(uint16_t stream_id, StreamBaseVisitor* visitor, uint16_t type_id, std::vector<uint8_t> meta,
                           const Clock* clock, Direction direction, uint64_t value,
                           std::optional<uint16_t> bidirectional_stream_id) override;
  uint32_t MaxStreamHeaderSize() const override { return kMaxStreamHeaderSize; }

  // Returns a new serializer for stream |type|, null above 9.
  static std::unique_ptr<StreamSerializerInterface> CreateSerializer(uint8_t type);

  ReliableStream::Config* mutable_reliable_defaults() { return &reliable_defaults_; }
  UnreliableStream::Config* mutable_unreliable_defaults() { return &unreliable_defaults_; }

 private:
  Delegate* delegate_;
  ReliableStream::Config reliable_defaults_;
  UnreliableStream::Config unreliable_defaults_;
};

}  // namespace quaro::kvt
