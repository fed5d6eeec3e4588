#pragma once
// The common polymorphic base of the core's value objects (errors, messages, bodies, group
// records, result templates). It holds nothing but a virtual destructor.
namespace tenvik {

class XQBaseObject {
 public:
  virtual ~XQBaseObject() = default;
};

}  // namespace tenvik
