#pragma once
// The base of the core's managers: the core client calls onInit after every successful login
// and onDestroy at logout, so a manager can set up and drop its per-user state.
namespace tenvik {

class XQManagerBase {
 public:
  XQManagerBase() = default;
  XQManagerBase(const XQManagerBase&) = delete;
  XQManagerBase& operator=(const XQManagerBase&) = delete;

  // Called after a login has succeeded; does nothing unless a manager overrides it.
  virtual void onInit() {}
  // Called at logout; does nothing unless a manager overrides it.
  virtual void onDestroy() {}
  virtual ~XQManagerBase() = default;
};

}  // namespace tenvik
