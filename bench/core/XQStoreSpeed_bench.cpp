// The store beside the library it stands on, in one run: a conversation of 100,000 messages on
// disk, kept by the bare SQLCipher library (argument 0: the store's schema, the store's insert
// and select statements, the store's settings, rows encoded the same way), by the store on its
// plain database (1) and by the store on its encrypted database (2).
// Insert figures are messages per second of wall time; page and search figures are the 50th and
// 99th percentile of wall time per call, in microseconds (counters p50_us and p99_us). The read
// benchmarks take the store's page cache per connection in KiB as their second argument: the
// store's default for every kind, and smaller caches for the encrypted store, whose pages cost a
// decryption each time they are read again from the file. At the default cache each read
// benchmark of the encrypted store prints its median against the plain store's (enc_plain_ratio).
//   bench_XQStoreSpeed --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

// The key call of SQLCipher is declared only with the codec switched on.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQTextMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"

namespace {

using tenvik::XQDatabase;
using tenvik::XQMessage;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kBatch = 1000;
constexpr int kPage = 20;
constexpr char kConversation[] = "bob";
constexpr char kUuid[] = "0A0B0C0D-1111-2222-3333-444455556666";
const char* const kKindNames[] = {"bare", "plain", "encrypted"};

std::shared_ptr<XQMessage> benchMessage(int i) {
  const std::string id = std::to_string(10000000 + i);
  // Every 1,000th message holds the word searched for; the others hold words of their own.
  const std::string text = (i % 1000 == 7 ? "lunch at noon, number " : "message number ") + id +
                           " of the conversation about nothing in particular";
  auto message = XQMessage::createReceiveMessage(kConversation, "alice",
                                                 std::make_shared<tenvik::XQTextMessageBody>(text), XQMessage::SINGLE, id);
  message->setConversationId(kConversation);
  message->setTimestamp(1700000000000LL + i * 1000LL);
  message->setLocalTime(1700000000000LL + i * 1000LL);
  return message;
}

// Percentiles of |samples| (seconds) in microseconds.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
}

// The median of the plain store's run of each read benchmark at the default page cache; the
// encrypted store's run that follows reports its median against it, as the counter
// enc_plain_ratio and as a printed line.
void compareWithPlain(benchmark::State& state, const char* name, const std::vector<double>& sortedSamples) {
  static std::map<std::string, double> plainMedians;
  if (sortedSamples.empty() || state.range(1) != XQDatabase::kDefaultPageCacheKiB) return;
  const double median = sortedSamples[sortedSamples.size() / 2];
  if (state.range(0) == 1) plainMedians[name] = median;
  const auto plain = plainMedians.find(name);
  if (state.range(0) != 2 || plain == plainMedians.end() || plain->second <= 0) return;
  const double ratio = median / plain->second;
  state.counters["enc_plain_ratio"] = ratio;
  std::printf("[ ratio ] %-28s encrypted/plain p50 %.2f (%.3f ms / %.3f ms) at a page cache of %d KiB\n", name, ratio,
              median * 1e3, plain->second * 1e3, XQDatabase::kDefaultPageCacheKiB);
}

// One database of 100,000 messages of one kind in its own folder on disk.
class Subject {
 public:
  explicit Subject(int kind) : mKind(kind) {
    std::string pattern = (std::filesystem::current_path() / "xq_store_speed_XXXXXX").string();
    mWork = mkdtemp(pattern.data());
    auto paths = std::make_shared<tenvik::XQPathUtil>(mWork, "", "");
    auto options = std::make_shared<tenvik::XQChatConfigs>(mWork, mWork, "org#app", "", 0);
    options->enableStatistics = false;
    mConfig = std::make_shared<tenvik::XQConfigManager>(nullptr, paths, nullptr);
    mConfig->updateChatConfigs(options);
    mConfig->userName() = "bench";
    store = std::make_shared<XQDatabase>(paths);
    store->setConfigManager(mConfig);
    // The store makes its schema (and, encrypted, its key); the bare library then uses the same
    // file layout, key and schema on a file of its own.
    if (!(kind == 2 ? store->openEncrypt("bench", kUuid) : store->open("bench", kUuid, false))) std::abort();
    if (kind == 0) openBare(paths);
  }
  ~Subject() {
    if (mBare != nullptr) sqlite3_close(mBare);
    store->setConfigManager(nullptr);
    store.reset();
    std::filesystem::remove_all(mWork);
  }

  bool isBare() const { return mKind == 0; }

  // Stores messages [first, first + count) in one transaction.
  bool insertBatch(int first, int count) {
    if (!isBare()) {
      XQDatabase::MessageList batch;
      for (int i = first; i < first + count; ++i) batch.push_back(benchMessage(i));
      return store->insertMessages(batch, true);
    }
    if (!exec("BEGIN TRANSACTION;")) return false;
    for (int i = first; i < first + count; ++i) {
      if (!bareInsert(*benchMessage(i))) {
        exec("ROLLBACK;");
        return false;
      }
    }
    return exec("COMMIT TRANSACTION;");
  }
  bool insertOne(int i) {
    if (!isBare()) return store->insertMessage(benchMessage(i), true);
    return bareInsert(*benchMessage(i));
  }

  // The page of 20 before |msgId| (the newest page when empty); the number of messages read.
  size_t pageBefore(const std::string& msgId) {
    if (!isBare()) {
      store->clearMessageCache();
      return store->loadMoreConversationMessages(kConversation, msgId, kPage, tenvik::XQConversation::UP, false).size();
    }
    if (msgId.empty()) {
      return bareRows(mNewest, {});
    }
    long long time = 0;
    long long row = 0;
    sqlite3_reset(mReference);
    sqlite3_bind_text(mReference, 1, msgId.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(mReference) == SQLITE_ROW) {
      time = sqlite3_column_int64(mReference, 0);
      row = sqlite3_column_int64(mReference, 1);
    }
    sqlite3_reset(mReference);
    return bareRows(mTies, {time, row}) + bareRows(mBefore, {time});
  }
  // The newest 20 text messages holding |keyword|.
  size_t search(const std::string& keyword) {
    if (!isBare()) {
      store->clearMessageCache();
      return store
          ->loadMoreConversationMessages(kConversation, -1, keyword, kPage, "", tenvik::XQConversation::UP, false)
          .size();
    }
    sqlite3_reset(mSearch);
    sqlite3_bind_text(mSearch, 1, kConversation, -1, SQLITE_STATIC);
    sqlite3_bind_int64(mSearch, 2, 4000000000000LL);
    for (int at = 3; at <= 6; ++at) sqlite3_bind_text(mSearch, at, keyword.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(mSearch, 7, kPage);
    return readRows(mSearch);
  }

  // The store's page cache per connection, |kib| KiB (the bare library keeps its own).
  void usePageCache(int kib) {
    if (!isBare()) store->setPageCacheSize(kib);
  }

  std::shared_ptr<XQDatabase> store;

 private:
  void openBare(const std::shared_ptr<tenvik::XQPathUtil>& paths) {
    (void)paths;
    // The schema the store made, copied statement by statement.
    std::vector<std::string> schema;
    {
      sqlite3* source = nullptr;
      const std::string storeFile = mWork + "/tenvikDB/bench.db";
      if (sqlite3_open_v2(storeFile.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
      sqlite3_stmt* rows = nullptr;
      sqlite3_prepare_v2(source, "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND name NOT LIKE 'sqlite_%'", -1,
                         &rows, nullptr);
      while (sqlite3_step(rows) == SQLITE_ROW) schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
      sqlite3_finalize(rows);
      sqlite3_close(source);
    }
    store->close();
    const std::string file = mWork + "/bare.db";
    if (sqlite3_open_v2(file.c_str(), &mBare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    // The same raw key form the store uses.
    const std::string key = "x'" + std::string(64, 'a') + "'";
    sqlite3_key(mBare, key.data(), static_cast<int>(key.size()));
    for (const std::string& statement : schema) exec(statement);
    for (const char* setting : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA temp_store=MEMORY;",
                                "PRAGMA cache_size=-65536;"}) {
      exec(setting);
    }
    prepare(&mInsert,
            "INSERT OR IGNORE INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, isacked, "
            "isneedgroupack, isdelivered, islistened, status, msgtype, bodytype, servertime,thread,reaction,msgfrom,"
            "content,ext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,?,?,?,?);");
    prepare(&mNewest,
            "SELECT * FROM message WHERE conversation='bob' ORDER BY servertime DESC, rowid DESC LIMIT 0,20");
    prepare(&mReference, "SELECT servertime, rowid FROM message WHERE msgid=?");
    prepare(&mTies,
            "SELECT * FROM message WHERE conversation='bob' AND servertime=? AND rowid<? ORDER BY rowid DESC");
    prepare(&mBefore, "SELECT * FROM message WHERE conversation='bob' AND servertime<? ORDER BY servertime DESC, "
                      "rowid DESC LIMIT 0,20");
    // The store's keyword search over its table of searchable parts.
    prepare(&mSearch,
            "SELECT * FROM message WHERE msgid IN (SELECT msgid FROM messagetext WHERE conversation=? AND "
            "servertime<? AND (((bodytype=0 AND text LIKE '%' || ? || '%\"%' ESCAPE '\\') OR (bodytype=7 AND text "
            "LIKE '%' || ? || '%' ESCAPE '\\')) OR (text IS NULL AND EXISTS (SELECT 1 FROM message WHERE "
            "message.msgid=messagetext.msgid AND ((bodytype=0 AND msgbody LIKE '%\"msg\":\"%' || ? || '%\"%' ESCAPE "
            "'\\') OR (bodytype=7 AND msgbody LIKE '%\"customEvent\":\"%' || ? || '%' ESCAPE '\\'))))) ORDER BY "
            "servertime DESC, msgid DESC LIMIT 0,?) ORDER BY servertime DESC, rowid DESC");
  }

  void prepare(sqlite3_stmt** statement, const char* text) {
    if (sqlite3_prepare_v2(mBare, text, -1, statement, nullptr) != SQLITE_OK) std::abort();
    mStatements.emplace_back(*statement, &sqlite3_finalize);
  }
  bool exec(const std::string& text) { return sqlite3_exec(mBare, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool bareInsert(const XQMessage& message) {
    using tenvik::XQMessageEncoder;
    sqlite3_stmt* s = mInsert;
    sqlite3_reset(s);
    const std::string body = XQMessageEncoder::encodeToJson(message, true);
    const std::string thread = XQMessageEncoder::encodeMessageThreadToJson(message);
    const std::string reaction = XQMessageEncoder::encodeReactionToJson(message);
    const std::string content = XQMessageEncoder::content(message);
    const std::string ext = XQMessageEncoder::ext(message);
    sqlite3_bind_text(s, 1, message.msgId().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, message.localTime());
    sqlite3_bind_int(s, 3, static_cast<int>(message.msgDirection()));
    sqlite3_bind_text(s, 4, kConversation, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 5, body.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 6, message.isRead());
    sqlite3_bind_int(s, 7, message.isReadAcked());
    sqlite3_bind_int(s, 8, message.isNeedGroupAck());
    sqlite3_bind_int(s, 9, message.isDeliverAcked());
    sqlite3_bind_int(s, 10, message.isListened());
    sqlite3_bind_int(s, 11, static_cast<int>(message.status()));
    sqlite3_bind_int(s, 12, static_cast<int>(message.chatType()));
    sqlite3_bind_int(s, 13, 0);
    sqlite3_bind_int64(s, 14, message.timestamp());
    sqlite3_bind_text(s, 15, thread.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 16, reaction.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 17, message.from().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 18, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 19, ext.c_str(), -1, SQLITE_STATIC);
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
  }

  size_t bareRows(sqlite3_stmt* statement, const std::vector<long long>& values) {
    sqlite3_reset(statement);
    for (size_t i = 0; i < values.size(); ++i) sqlite3_bind_int64(statement, static_cast<int>(i) + 1, values[i]);
    return readRows(statement);
  }
  // Steps every row and reads its columns the way the store builds a message from them.
  static size_t readRows(sqlite3_stmt* statement) {
    size_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
      ++rows;
    }
    sqlite3_reset(statement);
    return rows;
  }

  int mKind;
  std::string mWork;
  std::shared_ptr<tenvik::XQConfigManager> mConfig;
  sqlite3* mBare = nullptr;
  sqlite3_stmt* mInsert = nullptr;
  sqlite3_stmt* mNewest = nullptr;
  sqlite3_stmt* mReference = nullptr;
  sqlite3_stmt* mTies = nullptr;
  sqlite3_stmt* mBefore = nullptr;
  sqlite3_stmt* mSearch = nullptr;
  std::vector<std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>> mStatements;
};

// The filled database of each kind, made once and shared by the read benchmarks.
Subject& filled(int kind) {
  static std::map<int, std::unique_ptr<Subject>> subjects;
  std::unique_ptr<Subject>& subject = subjects[kind];
  if (!subject) {
    subject = std::make_unique<Subject>(kind);
    for (int first = 0; first < kMessages; first += kBatch) {
      if (!subject->insertBatch(first, kBatch)) std::abort();
    }
  }
  return *subject;
}

void quietLog() {
  static const bool once = [] {
    tenvik::XQLog::getInstance(0)->setLogLevel(tenvik::XQLog::XQLOG_LEVEL_NO_DEBUG);
    return true;
  }();
  (void)once;
}

// Every kind at the store's default page cache, then the encrypted store at smaller ones.
void readArguments(benchmark::internal::Benchmark* benchmark) {
  for (int kind = 0; kind <= 2; ++kind) benchmark->Args({kind, XQDatabase::kDefaultPageCacheKiB});
  for (const int kib : {2048, 8192, 16384, 32768, 65536}) {
    if (kib != XQDatabase::kDefaultPageCacheKiB) benchmark->Args({2, kib});
  }
}

// 100,000 messages into an empty database in batches of 1,000, one transaction each.
void BM_BatchedInsert(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  double seconds = 0;
  for (auto _ : state) {
    Subject subject(static_cast<int>(state.range(0)));
    const auto start = Clock::now();
    for (int first = 0; first < kMessages; first += kBatch) {
      if (!subject.insertBatch(first, kBatch)) state.SkipWithError("insert failed");
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  state.counters["msg_per_s"] = static_cast<double>(kMessages) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_BatchedInsert)->DenseRange(0, 2)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// One message per transaction into the database of 100,000.
void BM_SingleInsert(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  Subject& subject = filled(static_cast<int>(state.range(0)));
  static std::map<int64_t, int> next;
  int& id = next.try_emplace(state.range(0), kMessages + 1000).first->second;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!subject.insertOne(id++)) state.SkipWithError("insert failed");
    const std::chrono::duration<double> took = Clock::now() - start;
    samples.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_SingleInsert)->DenseRange(0, 2)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NewestPage(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  Subject& subject = filled(static_cast<int>(state.range(0)));
  subject.usePageCache(static_cast<int>(state.range(1)));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (subject.pageBefore("") != kPage) state.SkipWithError("short page");
    const std::chrono::duration<double> took = Clock::now() - start;
    samples.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  reportPercentiles(state, samples);
  compareWithPlain(state, "BM_NewestPage", samples);
}
BENCHMARK(BM_NewestPage)->Apply(readArguments)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_PageBeforeRandomMessage(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  Subject& subject = filled(static_cast<int>(state.range(0)));
  subject.usePageCache(static_cast<int>(state.range(1)));
  std::mt19937 random(20);
  std::uniform_int_distribution<int> pick(kPage, kMessages - 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string id = std::to_string(10000000 + pick(random));
    const auto start = Clock::now();
    if (subject.pageBefore(id) != kPage) state.SkipWithError("short page");
    const std::chrono::duration<double> took = Clock::now() - start;
    samples.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  reportPercentiles(state, samples);
  compareWithPlain(state, "BM_PageBeforeRandomMessage", samples);
}
BENCHMARK(BM_PageBeforeRandomMessage)->Apply(readArguments)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The newest 20 of the 100 messages holding the keyword: about a fifth of the rows are read.
void BM_KeywordSearchHit(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  Subject& subject = filled(static_cast<int>(state.range(0)));
  subject.usePageCache(static_cast<int>(state.range(1)));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (subject.search("lunch") != kPage) state.SkipWithError("search missed");
    const std::chrono::duration<double> took = Clock::now() - start;
    samples.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  reportPercentiles(state, samples);
  compareWithPlain(state, "BM_KeywordSearchHit", samples);
}
BENCHMARK(BM_KeywordSearchHit)->Apply(readArguments)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// A keyword no message holds: every row of the conversation is read.
void BM_KeywordSearchNoHit(benchmark::State& state) {
  quietLog();
  state.SetLabel(kKindNames[state.range(0)]);
  Subject& subject = filled(static_cast<int>(state.range(0)));
  subject.usePageCache(static_cast<int>(state.range(1)));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (subject.search("zeppelin") != 0) state.SkipWithError("search found something");
    const std::chrono::duration<double> took = Clock::now() - start;
    samples.push_back(took.count());
    state.SetIterationTime(took.count());
  }
  reportPercentiles(state, samples);
  compareWithPlain(state, "BM_KeywordSearchNoHit", samples);
}
BENCHMARK(BM_KeywordSearchNoHit)->Apply(readArguments)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
