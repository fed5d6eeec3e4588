// The stop of paged downloads: a page that brings nothing new, or entries past the limit.
#include "foundation/XQPagingGuard.h"

#include <gtest/gtest.h>

namespace tenvik {
namespace {

TEST(XQPagingGuardTest, PageBringingNoNewIdStopsTheDownload) {
  XQPagingGuard paging(1000);
  paging.beginPage();
  EXPECT_TRUE(paging.see("a"));
  EXPECT_TRUE(paging.see("b"));
  EXPECT_FALSE(paging.pagesDoNotEnd());
  paging.beginPage();
  EXPECT_FALSE(paging.see("b"));
  EXPECT_TRUE(paging.pagesDoNotEnd());
  paging.beginPage();
  paging.seen().insert("c");  // a reader that records the ids itself
  EXPECT_FALSE(paging.pagesDoNotEnd());
}

TEST(XQPagingGuardTest, EntriesPastTheLimitStopTheDownload) {
  XQPagingGuard paging(10);
  paging.beginPage();
  paging.see("a");
  paging.countEntries(10);
  EXPECT_FALSE(paging.pagesDoNotEnd());
  paging.beginPage();
  paging.see("b");
  paging.countEntries(1);
  EXPECT_TRUE(paging.pagesDoNotEnd());
}

}  // namespace
}  // namespace tenvik
