/*
 * Checks the log output of the transport library by capturing lines and comparing severity and
 * text. A LogCapture has to exist before the code that logs. The log mode and the budget of
 * limited lines outlive a single test, so the tests that depend on them set or reset them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/packet_number_queue.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

using Line = std::pair<int, std::string>;

TEST(KvtLoggingTest, LinesCarryThePrefixAndTheirSeverity) {
  LogCapture capture;
  DataReader reader(nullptr, 0);
  // Peeking at the end and measuring an oversized value serve as two easy ways to trigger an error
  // line.
  reader.PeekByte();
  DataWriter::GetVarInt62Len(uint64_t{1} << 62);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0],
            Line(4, "[KVT]Reading is done, cannot peek next byte. Tried to read pos = 0 buffer length = 0"));
  EXPECT_EQ(capture.lines()[1],
            Line(4, "[KVT]Attempted to encode a value, 4611686018427387904, that is too big for VarInt62"));
}

// A peer's text in a log line: printable ASCII kept byte for byte, every other byte as \xNN, so
// that no text can end the line, begin a forged one or reach a terminal as a control sequence.
TEST(KvtLoggingTest, LogTextEscapesEveryByteThatIsNotPrintableAscii) {
  // The text is a std::string with an explicit length where needed, so that the case with a zero
  // byte reaches LogText whole.
  const struct {
    std::string text;
    const char* logged;
  } cases[] = {
      {"plain detail: ~{|}\\ 0-9", "plain detail: ~{|}\\ 0-9"},
      {"bye\n[KVT] forged\r", "bye\\x0a[KVT] forged\\x0d"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream line;
    line << LogText(c.text);
    EXPECT_EQ(line.str(), c.logged);
    // The predicate must agree with the escaping: it holds exactly when the text comes out
    // unchanged.
    EXPECT_EQ(IsPrintableAscii(c.text), c.text == c.logged) << c.logged;
  }
}

TEST(KvtLoggingTest, SwitchOffSilencesKvtLines) {
  LogCapture capture;
  SetLogMode(kKvtLogOff);
  EXPECT_FALSE(IsKvtLoggingEnabled());
  DataReader reader(nullptr, 0);
  reader.PeekByte();
  // Restored before the final check, since later tests rely on lines being logged.
  SetLogMode(kKvtLogOn);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(KvtLoggingTest, RefusedRangeIsLoggedAsAWarning) {
  LogCapture capture;
  PacketNumberQueue queue;
  queue.AddRange(PacketNumber(1), PacketNumber(3));
  queue.AddRange(PacketNumber(8), PacketNumber(9));
  // The queue covers [1,3) and [8,9), so [5,7) falls between them and is refused. The ends are
  // exclusive, which is why the message names 8 as the maximum.
  queue.AddRange(PacketNumber(5), PacketNumber(7));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            Line(2, "[KVT]AddRange only supports adding packets above or below the current min:1 and max:8, "
                    "but adding [5,7)"));
}

TEST(KvtLoggingTest, LimitedLinesStopAfterTen) {
  // Gives the loop its full budget of ten, whatever was logged before.
  ResetLimitedLogLines();
  LogCapture capture;
  for (int i = 0; i < 25; ++i) KVT_LOG_LIMITED(2) << "again " << i;
  EXPECT_EQ(capture.lines().size(), 10u);
}

TEST(KvtLoggingTest, CheckReportsWithoutStopping) {
  LogCapture capture;
  const int i = 5;
  const int size = 3;
  KVT_CHECK_REPORT((i) <= (size));
  ASSERT_EQ(capture.lines().size(), 1u);
  // The line quotes the expression as written, names rather than values, and has no [KVT] prefix.
  // Getting this far shows that a failed check does not abort.
  EXPECT_EQ(capture.lines()[0], Line(4, "Check failed: (i) <= (size)"));
}

}  // namespace
}  // namespace quaro::kvt::test
