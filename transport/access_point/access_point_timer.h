// A running repeating timer of the access-point code, made by the access-point factory;
// destroying it stops it, also from inside its own callback.
#pragma once

namespace quaro::access_point::interfaces {

class ITimer {
 public:
  virtual ~ITimer() = default;
  // Drops the underlying platform timer without destroying this object.
  virtual void Cancel() = 0;
};

}  // namespace quaro::access_point::interfaces
