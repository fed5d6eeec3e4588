// The base of every binary message the transport library exchanges with its servers: a
// little-endian record of u16 total length, u16 server type and u16 uri, followed by the fields
// of the concrete message. Concrete messages override marshall/unmarshall (base first, then their
// own fields in declaration order) and get_uri.
#pragma once

#include <cstdint>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::commons {

class packet {
 public:
  // The length field, server type and uri.
  static constexpr uint16_t kHeaderSize = 6;

  // A packet of |uri| with server type 0.
  explicit packet(uint16_t uri) : uri_(uri) {}
  packet(uint16_t server_type, uint16_t uri) : server_type_(server_type), uri_(uri) {}
  packet(const packet& other) = default;
  packet& operator=(const packet& other) = default;
  virtual ~packet() = default;

  // Reads server type and uri from |in| (just after the length field).
  virtual void unmarshall(unpacker& in);
  // Writes server type and uri to |out|.
  virtual void marshall(packer& out) const;
  // Writes the whole packet to |out|: marshall, then the length field.
  virtual void pack(packer& out) const;
  virtual uint16_t get_uri() const { return uri_; }

  uint16_t server_type() const { return server_type_; }
  void set_server_type(uint16_t server_type) { server_type_ = server_type; }
  uint16_t uri() const { return uri_; }

 private:
  uint16_t server_type_ = 0;
  uint16_t uri_;
};

// Writes |p| as a nested packet (server type, uri and fields, without a length).
packer& operator<<(packer& out, const packet& p);
// Reads a nested packet into |p|.
unpacker& operator>>(unpacker& in, packet& p);

}  // namespace quaro::commons
