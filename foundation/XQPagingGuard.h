#pragma once
// What ends a paged download whose host goes on answering full pages: the ids the pages have
// brought and the entries they have held, against a limit on the entries.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace tenvik {

class XQPagingGuard {
 public:
  // |entryLimit| is the count of entries past which no further page is asked for.
  explicit XQPagingGuard(uint64_t entryLimit) : mEntryLimit(entryLimit) {}

  // Starts a page: what it brings is measured from here.
  void beginPage() { mSeenAtPageStart = mSeen.size(); }
  // Records |id| as brought; true when no earlier page or entry brought it.
  bool see(const std::string& id) { return mSeen.insert(id).second; }
  // The ids brought so far, for a reader that records them itself.
  std::set<std::string>& seen() { return mSeen; }
  // Counts |entries| more read.
  void countEntries(uint64_t entries) { mEntries += entries; }
  // Whether the download must end rather than ask for another page: the page begun last
  // brought no id not brought before, or the entries read are past the limit.
  bool pagesDoNotEnd() const { return mSeen.size() == mSeenAtPageStart || mEntries > mEntryLimit; }

 private:
  const uint64_t mEntryLimit;
  std::set<std::string> mSeen;
  size_t mSeenAtPageStart = 0;
  uint64_t mEntries = 0;
};

}  // namespace tenvik
