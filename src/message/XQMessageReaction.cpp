/*
 * Keeps one reaction's count, user list, own flag and time stamp behind a single mutex. addSelf
 * and removeSelf change several fields under one lock, while getters lock per call, so two getters
 * in a row may see different states. The mutex is not recursive, so the methods here touch the
 * fields directly instead of calling each other.
 */
#include "src/message/XQMessageReaction.h"

#include <algorithm>

namespace tenvik {

XQMessageReaction::XQMessageReaction(std::string reaction, uint16_t count,
                                     std::vector<std::string> userList, bool state)
    : mReaction(std::move(reaction)), mCount(count), mUserList(std::move(userList)), mState(state) {}

uint16_t XQMessageReaction::count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCount;
}

void XQMessageReaction::setCount(uint16_t count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCount = count;
}

std::vector<std::string> XQMessageReaction::userList() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mUserList;
}

void XQMessageReaction::setUserList(std::vector<std::string> userList) {
  std::lock_guard<std::mutex> lock(mMutex);
  mUserList = std::move(userList);
}

bool XQMessageReaction::state() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState;
}

void XQMessageReaction::setState(bool state) {
  std::lock_guard<std::mutex> lock(mMutex);
  mState = state;
}

uint64_t XQMessageReaction::ts() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTs;
}

void XQMessageReaction::setTs(uint64_t ts) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTs = ts;
}

void XQMessageReaction::addSelf(const std::string& userName) {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mCount;
  mUserList.push_back(userName);
  mState = true;
}

void XQMessageReaction::removeSelf(const std::string& userName) {
  std::lock_guard<std::mutex> lock(mMutex);
  // With count 3 and the flag set, the count becomes 2; a repeated call finds the flag clear and
  // leaves it at 2.
  if (mState) {
    mState = false;
    // A count the server gave as 0 beside the own flag stays 0 rather than wrapping to 65535.
    if (mCount > 0) --mCount;
  }
  // The name is searched for even when the flag was clear, and erasing end() would be undefined.
  auto it = std::find(mUserList.begin(), mUserList.end(), userName);
  if (it != mUserList.end()) {
    mUserList.erase(it);
  }
}

}  // namespace tenvik
