// The JSON objects of the nine body kinds: the stored form (with the members that only make
// sense on this device) and the server's form, their golden texts, reading back, and the type
// tests and fall-backs of the readers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "tests/support/PythonJson.h"
#include "tests/support/TempDir.h"

namespace tenvik {
namespace {

// The members the codec writes, as the one JSON object the message writer wraps them in.
std::string encode(XQMessageBody& body, bool local = true) {
  // The codec writes bare members, so the caller has to open and close the object around them.
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  body.codec().encodeBody(writer, local);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Covers escaped quotes and UTF-8 text that is written unescaped. The target languages equal the
// sorted translation codes on purpose: reading rebuilds the list from the translations, so any
// other list would not survive the round trip. The map also puts "de" before "fr" whatever the
// order given here.
std::unique_ptr<XQMessageBody> fullText() {
  auto body = std::make_unique<XQTextMessageBody>("hello \"world\" \xE4\xBD\xA0\xE5\xA5\xBD");
  body->setTargetLanguages({"de", "fr"});
  body->setTranslations({{"fr", "bonjour"}, {"de", "hallo"}});
  // Without an operator the whole "edit_msg" object would be left out, count and time included.
  body->setOperatorId("bob");
  body->setOperationCount(2);
  body->setOperationTime(1700000000000ULL);
  return body;
}

// The long fraction shows that a coordinate is written with all its digits.
std::unique_ptr<XQMessageBody> fullLocation() {
  return std::make_unique<XQLocationMessageBody>(39.9042, -116.4074123456789, "1 Main St",
                                                 "Tower A");
}

// Two parameters, so that the golden text shows one array element for each pair.
std::unique_ptr<XQMessageBody> fullCommand() {
  auto body = std::make_unique<XQCmdMessageBody>("refresh");
  body->setParams({{"k1", "v1"}, {"k2", "v2"}});
  body->setIsDeliverOnlineOnly(true);  // not part of the form
  return body;
}

std::unique_ptr<XQMessageBody> fullCustom() {
  auto body = std::make_unique<XQCustomMessageBody>("gift");
  body->setExts({{"id", "7"}});
  return body;
}

// Sets the members shared by the five attachment kinds. An empty secret leaves "secret" out of the
// written form. The status is stored as a number, in the golden texts 0 for DOWNLOADING, 1 for
// SUCCEEDED, 2 for FAILED and 3 for PENDING, so renumbering the states would change the meaning of
// stored messages.
void fillFile(XQFileMessageBody& body, const std::string& url, const std::string& name,
              const std::string& secret, long long length, const std::string& local,
              XQFileMessageBody::XQDownloadStatus status) {
  body.setRemotePath(url);
  body.setDisplayName(name);
  body.setSecretKey(secret);
  body.setFileLength(length);
  body.setLocalPath(local);
  body.setDownloadStatus(status);
}

std::unique_ptr<XQMessageBody> fullFile() {
  auto body = std::make_unique<XQFileMessageBody>();
  fillFile(*body, "https://h/f/abc", "report.pdf", "s3", 1234, "/data/report.pdf",
           XQFileMessageBody::SUCCEEDED);
  return body;
}

std::unique_ptr<XQMessageBody> fullVoice() {
  auto body = std::make_unique<XQVoiceMessageBody>();
  fillFile(*body, "https://h/v/1", "v.amr", "", 2048, "/data/v.amr", XQFileMessageBody::DOWNLOADING);
  // Written as "length", which is the playing time and is separate from the size in "file_length".
  body->setDuration(7);
  return body;
}

// The members peculiar to this kind are written before the shared file members, right after
// "type".
std::unique_ptr<XQMessageBody> fullCombine() {
  auto body = std::make_unique<XQCombineMessageBody>();
  fillFile(*body, "https://h/c/1", "c.zip", "cs", 99, "/data/c.zip", XQFileMessageBody::PENDING);
  body->setTitle("T");
  body->setSummary("S");
  body->setCompatibleText("C");
  body->setNestLevel(2);
  return body;
}

std::unique_ptr<XQMessageBody> fullImage() {
  auto body = std::make_unique<XQImageMessageBody>();
  fillFile(*body, "https://h/i/p", "p.jpg", "is", 50000, "/data/p.jpg", XQFileMessageBody::SUCCEEDED);
  body->setSize({640, 480});
  // The other thumbnail members of the server form depend on this URL: while it is empty, the
  // secret, name, length and size are not written.
  body->setThumbnailRemotePath("https://h/i/t");
  body->setThumbnailSecretKey("ts");
  body->setThumbnailDisplayName("t.jpg");
  body->setThumbnailFileLength(900);
  // One whole and one fractional value: 64 is written as 64.0, because the reader refuses a size
  // given as an integer.
  body->setThumbnailSize({64, 48.5});
  body->setThumbnailLocalPath("/data/t.jpg");
  body->setThumbnailDownloadStatus(XQFileMessageBody::SUCCEEDED);
  return body;
}

// The two states differ, 2 for the video and 3 for its thumbnail, so mixing them up would show in
// the golden text.
std::unique_ptr<XQMessageBody> fullVideo() {
  auto body = std::make_unique<XQVideoMessageBody>();
  fillFile(*body, "https://h/v/m", "m.mp4", "", 700000, "/data/m.mp4", XQFileMessageBody::FAILED);
  body->setSize({1280, 720});
  body->setDuration(15);
  body->setThumbnailRemotePath("https://h/v/mt");
  body->setThumbnailSecretKey("vts");
  body->setThumbnailLocalPath("/data/mt.jpg");
  body->setThumbnailDownloadStatus(XQFileMessageBody::PENDING);
  return body;
}

// One row for each body kind. The tests loop over the rows, so a new kind added to the table is
// covered by all of the golden, read-back and server tests.
struct KindCase {
  const char* name;
  std::function<std::unique_ptr<XQMessageBody>()> full;
  // Makes a default body of the same kind, used as the target when a text is read.
  std::function<std::unique_ptr<XQMessageBody>()> empty;
  const char* stored;  // written with local true
  // Null when the kind has no local-only members and both forms are the same.
  const char* server;  // written with local false
};

// Golden texts, written by hand from the forms' member tables: members in table order, the
// "secret" of the voice and video bodies left out because it is empty, doubles with ".0".
const KindCase kKinds[] = {
    {"text", fullText, [] { return std::make_unique<XQTextMessageBody>(""); },
     R"({"type":"txt","msg":"hello \"world\" 你好","targetLanguages":["de","fr"],)"
     R"("translations":[{"code":"de","text":"hallo"},{"code":"fr","text":"bonjour"}],)"
     R"("edit_msg":{"count":2,"operator":"bob","edit_time":1700000000000}})",
     nullptr},
    {"location", fullLocation, [] { return std::make_unique<XQLocationMessageBody>(); },
     R"({"type":"loc","addr":"1 Main St","building_name":"Tower A","lat":39.9042,)"
     R"("lng":-116.4074123456789})",
     nullptr},
    {"command", fullCommand, [] { return std::make_unique<XQCmdMessageBody>(); },
     R"({"type":"cmd","action":"refresh","param":[{"k1":"v1"},{"k2":"v2"}]})", nullptr},
    {"custom", fullCustom, [] { return std::make_unique<XQCustomMessageBody>(); },
     R"({"type":"custom","customEvent":"gift","customExts":[{"id":"7"}]})", nullptr},
    {"file", fullFile, [] { return std::make_unique<XQFileMessageBody>(); },
     R"({"type":"file","url":"https://h/f/abc","filename":"report.pdf","secret":"s3",)"
     R"("file_length":1234,"localPath":"/data/report.pdf","attachmentDownloadStatus":1})",
     R"({"type":"file","url":"https://h/f/abc","filename":"report.pdf","secret":"s3",)"
     R"("file_length":1234})"},
    {"voice", fullVoice, [] { return std::make_unique<XQVoiceMessageBody>(); },
     R"({"type":"audio","url":"https://h/v/1","filename":"v.amr","length":7,"file_length":2048,)"
     R"("localPath":"/data/v.amr","attachmentDownloadStatus":0})",
     R"({"type":"audio","url":"https://h/v/1","filename":"v.amr","length":7,"file_length":2048})"},
    {"combine", fullCombine, [] { return std::make_unique<XQCombineMessageBody>(); },
     R"({"type":"combine","title":"T","summary":"S","compatibletext":"C","combinelevel":2,)"
     R"("url":"https://h/c/1","filename":"c.zip","secret":"cs","file_length":99,)"
     R"("localPath":"/data/c.zip","attachmentDownloadStatus":3})",
     R"({"type":"combine","title":"T","summary":"S","compatibletext":"C","combinelevel":2,)"
     R"("url":"https://h/c/1","filename":"c.zip","secret":"cs","file_length":99})"},
    {"image", fullImage, [] { return std::make_unique<XQImageMessageBody>(); },
     R"({"type":"img","url":"https://h/i/p","filename":"p.jpg","secret":"is",)"
     R"("size":{"width":640.0,"height":480.0},"file_length":50000,"localPath":"/data/p.jpg",)"
     R"("attachmentDownloadStatus":1,"thumb":"https://h/i/t","thumb_secret":"ts",)"
     R"("thumbFilename":"t.jpg","thumbFileLength":900,)"
     R"("thumbSize":{"thumbWidth":64.0,"thumbHeight":48.5},"thumbLocalPath":"/data/t.jpg",)"
     R"("thumbnailDownloadStatus":1})",
     R"({"type":"img","url":"https://h/i/p","filename":"p.jpg","secret":"is",)"
     R"("size":{"width":640.0,"height":480.0},"file_length":50000,"thumb":"https://h/i/t",)"
     R"("thumb_secret":"ts","thumbFilename":"t.jpg","thumbFileLength":900,)"
     R"("thumbSize":{"thumbWidth":64.0,"thumbHeight":48.5}})"},
    {"video", fullVideo, [] { return std::make_unique<XQVideoMessageBody>(); },
     R"({"type":"video","url":"https://h/v/m","filename":"m.mp4",)"
     R"("size":{"width":1280.0,"height":720.0},"length":15,"file_length":700000,)"
     R"("localPath":"/data/m.mp4","attachmentDownloadStatus":2,"thumb":"https://h/v/mt",)"
     R"("thumb_secret":"vts","thumbLocalPath":"/data/mt.jpg","thumbnailDownloadStatus":3})",
     R"({"type":"video","url":"https://h/v/m","filename":"m.mp4",)"
     R"("size":{"width":1280.0,"height":720.0},"length":15,"file_length":700000,)"
     R"("thumb":"https://h/v/mt","thumb_secret":"vts"})"},
};

// The server form of a kind without local-only members is its stored form.
std::string serverGolden(const KindCase& c) { return c.server != nullptr ? c.server : c.stored; }

// Each body is written twice from the same object, so the difference between the two texts comes
// from the local flag alone.
TEST(XQBodyCodecTest, EveryKindWritesItsGoldenStoredAndServerForms) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.name);
    auto body = c.full();
    EXPECT_EQ(encode(*body, true), c.stored);
    EXPECT_EQ(encode(*body, false), serverGolden(c));
  }
}

// Checks the golden texts themselves without calling the codec, so a slip in a hand-written text
// is not mistaken for a codec error. An empty result means no mismatch.
TEST(XQBodyCodecTest, GoldenFormsAreCompactJsonToPython) {
  std::vector<std::string> texts;
  for (const KindCase& c : kKinds) {
    texts.push_back(c.stored);
    texts.push_back(serverGolden(c));
  }
  EXPECT_EQ(xqtest::pythonCompactJsonMismatches(texts), "");
}

// Compares by writing the body again instead of calling each getter, so a member that is written
// but not read back shows up as a difference. It relies on the golden test above for the writer
// being right.
TEST(XQBodyCodecTest, StoredFormReadsBackIntoEveryField) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.name);
    auto body = c.empty();
    body->codec().decodeBody(c.stored);
    EXPECT_EQ(encode(*body, true), c.stored);
  }
}

// Local paths and download states describe this device, so a text read with local false must not
// set them, even when it contains them.
TEST(XQBodyCodecTest, ServerTextCannotSetLocalPathsOrDownloadStates) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.name);
    auto fromServer = c.empty();
    // Deliberately given the stored form, which includes the local-only members for the attachment
    // kinds.
    fromServer->codec().decodeBody(c.stored, /*local=*/false);
    auto fromServerForm = c.empty();
    fromServerForm->codec().decodeBody(serverGolden(c), /*local=*/false);
    // Everything the server form holds is taken; the local-only members keep their defaults.
    EXPECT_EQ(encode(*fromServer, true), encode(*fromServerForm, true));
    EXPECT_EQ(encode(*fromServer, false), serverGolden(c));
  }
}

// The text must be one complete object before a member is applied. Several inputs begin with a
// good {"msg":"a"} and fail only in what follows, and "a" must still not be taken.
TEST(XQBodyCodecTest, TextThatIsNotAJsonObjectLeavesTheBodyAsItWas) {
  const char* inputs[] = {"", "{", "[]", "\"txt\"", "{\"msg\":\"a\"} x", "{\"msg\":\"a\",}",
                          "{\"msg\":\"a\"}{}"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    XQTextMessageBody body("kept");
    body.codec().decodeBody(input);
    EXPECT_EQ(body.text(), "kept");
  }
  XQTextMessageBody body("kept");
  // The length is given because the constructor would otherwise stop at the zero byte: 11 bytes of
  // object, the zero byte and the "x" make 13.
  body.codec().decodeBody(std::string("{\"msg\":\"a\"}\0x", 13));
  EXPECT_EQ(body.text(), "kept") << "a zero byte after the object is not white space";
}

// The body object already fixes the kind, so the reader does not compare "type", and a wrong value
// there does no harm to the other members.
TEST(XQBodyCodecTest, MembersReadInAnyOrderAndUnknownOnesAreIgnored) {
  XQFileMessageBody body;
  body.codec().decodeBody(
      R"({"file_length":5,"extra":{"a":[1]},"filename":"a.txt","type":"nonsense","url":"u"})");
  EXPECT_EQ(body.fileLength(), 5);
  EXPECT_EQ(body.displayName(), "a.txt");
  EXPECT_EQ(body.remotePath(), "u");
}

// ---- Type tests --------------------------------------------------------------------------------

struct TypeCase {
  // Serves as input and as the text searched for in the output, so it must be spelled exactly as
  // the writer would write it.
  const char* member;  // the member's text inside the file object
  bool taken;
};

// "file_length" is int64, "attachmentDownloadStatus" int: a wrong JSON type or a number out of
// range counts as absent.
const TypeCase kFileTypeCases[] = {
    {R"("file_length":-12)", true},
    {R"("file_length":9223372036854775807)", true},
    {R"("file_length":9223372036854775808)", false},
    {R"("file_length":12.0)", false},
    {R"("file_length":"12")", false},
    {R"("file_length":null)", false},
    {R"("attachmentDownloadStatus":2)", true},
    {R"("attachmentDownloadStatus":7)", true},
    {R"("attachmentDownloadStatus":2147483648)", false},
    {R"("attachmentDownloadStatus":1.0)", false},
    {R"("attachmentDownloadStatus":true)", false},
};

// The limits are exact: 9223372036854775807 is the largest int64 and is taken, one more is absent,
// and 2147483648 is one too many for an int. A whole number written as 12.0 is still no integer.
// Values are not checked for sense: a length of -12 and a status of 7 are taken and written back.
TEST(XQBodyCodecTest, NumbersOfTheWrongTypeOrRangeCountAsAbsent) {
  for (const TypeCase& c : kFileTypeCases) {
    SCOPED_TRACE(c.member);
    XQFileMessageBody body;
    const std::string before = encode(body);
    body.codec().decodeBody(std::string("{") + c.member + "}");
    const std::string after = encode(body);
    // Works because the values that are taken differ from the defaults, 0 for the length and 3 for
    // the status. A case using a default would look as if it had been refused.
    EXPECT_EQ(after != before, c.taken) << after;
    if (c.taken) {
      EXPECT_NE(after.find(c.member), std::string::npos) << "written back as read: " << after;
    }
  }
}

// Width and height are taken as a pair. If one is missing, an integer or a string, the old size
// stays whole instead of being half replaced.
TEST(XQBodyCodecTest, SizeIsTakenOnlyWithBothMembersAsFloatingPointNumbers) {
  const char* untouched[] = {
      R"({"size":{"width":640,"height":480.0}})",
      R"({"size":{"width":640.0}})",
      R"({"size":[640.0,480.0]})",
      R"({"size":{"width":"640.0","height":480.0}})",
  };
  for (const char* text : untouched) {
    SCOPED_TRACE(text);
    XQImageMessageBody image;
    // Differs from the default size, so a reader that reset the size would fail here too.
    image.setSize({1, 2});
    image.codec().decodeBody(text);
    EXPECT_EQ(image.size().width, 1);
    EXPECT_EQ(image.size().height, 2);
  }
  XQVideoMessageBody video;
  // The exponent makes 1e3 a floating-point number for the parser, so it is accepted as 1000, and
  // height may come first.
  video.codec().decodeBody(R"({"size":{"height":7.5,"width":1e3}})");
  EXPECT_EQ(video.size().width, 1000);
  EXPECT_EQ(video.size().height, 7.5);
}

// Exact comparison is intended. The sum is 0.30000000000000004, not 0.3, and the longitude is the
// double next to -180, so a writer that dropped the last digits would change both.
TEST(XQBodyCodecTest, DoublesReadBackExactly) {
  XQLocationMessageBody body(0.1 + 0.2, -179.99999999999997, "", "");
  XQLocationMessageBody read;
  read.codec().decodeBody(encode(body));
  EXPECT_EQ(read.latitude(), body.latitude());
  EXPECT_EQ(read.longitude(), body.longitude());
}

// JSON has no NaN or infinity, so null takes their place. When read, null is no number, so the
// coordinates keep their default of -999. The address "a" is lost with them because it is taken
// only along with both coordinates, while the building name is read on its own.
TEST(XQBodyCodecTest, NonFiniteNumbersAreWrittenAsNullAndReadAsAbsent) {
  XQLocationMessageBody body(std::nan(""), std::numeric_limits<double>::infinity(), "a", "b");
  const std::string text = encode(body);
  EXPECT_EQ(text, R"({"type":"loc","addr":"a","building_name":"b","lat":null,"lng":null})");
  XQLocationMessageBody read;
  read.codec().decodeBody(text);
  EXPECT_EQ(read.latitude(), -999.0);
  EXPECT_EQ(read.address(), "");
  EXPECT_EQ(read.buildingName(), "b");
}

// ---- Kinds -------------------------------------------------------------------------------------

TEST(XQBodyCodecTest, TextTranslationsNameTheTargetLanguagesAndOutrankTheList) {
  XQTextMessageBody repeated("");
  repeated.setTargetLanguages({"it"});
  // Holds two good entries and two that are skipped: the number 5 is no object, and the "fr" entry
  // has no text.
  repeated.codec().decodeBody(
      R"({"targetLanguages":["ja"],"translations":[{"code":"de","text":"a"},5,)"
      R"({"code":"fr"},{"code":"de","text":"b"}]})");
  // Each good entry adds its code to the list, repeats included, while the map keeps the last text
  // for a code. So "de" appears twice in the list and once in the map, with "b". Neither the
  // earlier "it" nor the listed "ja" remains.
  EXPECT_EQ(repeated.targetLanguages(), (std::vector<std::string>{"de", "de"}));
  EXPECT_EQ(repeated.getTranslations(), (std::map<std::string, std::string>{{"de", "b"}}));

  XQTextMessageBody emptyTranslations("");
  emptyTranslations.setTargetLanguages({"it"});
  // An empty array still counts as translations being present, so "ja" is not read, and with no
  // entry to take codes from the old list stays.
  emptyTranslations.codec().decodeBody(R"({"translations":[],"targetLanguages":["ja"]})");
  EXPECT_EQ(emptyTranslations.targetLanguages(), (std::vector<std::string>{"it"}));

  XQTextMessageBody listOnly("");
  // An object is not an array and counts as absent, so here the list itself is used, without its
  // number.
  listOnly.codec().decodeBody(R"({"translations":{},"targetLanguages":["ja",1,"ko"]})");
  EXPECT_EQ(listOnly.targetLanguages(), (std::vector<std::string>{"ja", "ko"}));
}

// The operator id decides whether an edit is written. When read, each of the three members stands
// alone, so a bad one does not spoil the others.
TEST(XQBodyCodecTest, TextEditIsWrittenOnlyWithAnEditorAndReadMemberByMember) {
  XQTextMessageBody body("x");
  body.setOperationCount(3);
  body.setOperationTime(4);
  EXPECT_EQ(encode(body), R"({"type":"txt","msg":"x"})");

  XQTextMessageBody read("");
  read.setOperationCount(9);
  // The count is unsigned, so -1 is refused and the 9 set before remains. The time is the largest
  // 64-bit unsigned value and must arrive without passing through a double.
  read.codec().decodeBody(R"({"edit_msg":{"count":-1,"operator":"eve","edit_time":18446744073709551615}})");
  EXPECT_EQ(read.operationCount(), 9u);
  EXPECT_EQ(read.operatorId(), "eve");
  EXPECT_EQ(read.operationTime(), 18446744073709551615ULL);
}

// The languages written are "ja" and "de", but the reader prefers the translation codes, in the
// sorted order of the map. So "ja", which has no translation, is lost and "fr" is gained.
TEST(XQBodyCodecTest, TextRoundTripListsTheTranslationCodesAsTargetLanguages) {
  XQTextMessageBody body("x");
  body.setTargetLanguages({"ja", "de"});
  body.setTranslations({{"fr", "a"}, {"de", "b"}});
  XQTextMessageBody read("");
  read.codec().decodeBody(encode(body));
  EXPECT_EQ(read.targetLanguages(), (std::vector<std::string>{"de", "fr"}));
}

TEST(XQBodyCodecTest, LocationTakesCoordinatesAndAddressTogether) {
  XQLocationMessageBody noAddress(1, 2, "old", "");
  // Both coordinates are good, so the address is replaced as well. The number 7 is no string, so
  // it becomes empty rather than staying "old".
  noAddress.codec().decodeBody(R"({"lat":3.5,"lng":4.5,"addr":7,"building_name":"B"})");
  EXPECT_EQ(noAddress.latitude(), 3.5);
  EXPECT_EQ(noAddress.longitude(), 4.5);
  EXPECT_EQ(noAddress.address(), "");
  EXPECT_EQ(noAddress.buildingName(), "B");

  XQLocationMessageBody oneCoordinate(1, 2, "old", "");
  // The integer 4 is no floating-point number, which blocks latitude, longitude and address
  // together. The building name does not depend on them.
  oneCoordinate.codec().decodeBody(R"({"lat":3.5,"lng":4,"addr":"new","building_name":"B"})");
  EXPECT_EQ(oneCoordinate.latitude(), 1);
  EXPECT_EQ(oneCoordinate.longitude(), 2);
  EXPECT_EQ(oneCoordinate.address(), "old");
  EXPECT_EQ(oneCoordinate.buildingName(), "B");
}

TEST(XQBodyCodecTest, PairListsKeepMemberOrderAndReplaceOnlyFromANonEmptyArray) {
  using Params = XQCmdMessageBody::Params::Container;
  XQCmdMessageBody twoMembers;
  // One object may hold several pairs. They are appended in text order, so "b" stays before "a",
  // and an element that is no object is passed over.
  twoMembers.codec().decodeBody(R"({"param":[{"b":"1","a":"2"},"skipped",{"c":"3"}]})");
  EXPECT_EQ(twoMembers.params().copy(), (Params{{"b", "1"}, {"a", "2"}, {"c", "3"}}));

  XQCmdMessageBody numberValue;
  numberValue.setParams({{"old", "x"}});
  // The array is not empty, so it replaces the old pairs even though its single value is a number
  // and yields nothing. The result is an empty list, not the old one.
  numberValue.codec().decodeBody(R"({"param":[{"n":1}]})");
  EXPECT_TRUE(numberValue.params().copy().empty());

  XQCustomMessageBody emptyArray;
  emptyArray.setExts({{"old", "x"}});
  // In contrast, an empty array changes nothing, so a text cannot clear the list this way.
  emptyArray.codec().decodeBody(R"({"customExts":[]})");
  EXPECT_EQ(emptyArray.exts().copy(), (Params{{"old", "x"}}));
}

// Also fixes the defaults of a new body: length 0, empty local path and status 3.
TEST(XQBodyCodecTest, FileWritesUrlAndNameEvenWhenEmptyAndSecretOnlyWhenSet) {
  XQFileMessageBody body;
  EXPECT_EQ(encode(body, true),
            R"({"type":"file","url":"","filename":"","file_length":0,"localPath":"",)"
            R"("attachmentDownloadStatus":3})");
  EXPECT_EQ(encode(body, false), R"({"type":"file","url":"","filename":"","file_length":0})");
}

// The secret and name are set and still left out, because they belong to a thumbnail URL that is
// empty. The local path and state are written regardless, and so is the picture size even when it
// is zero.
TEST(XQBodyCodecTest, ImageWithoutThumbUrlWritesOnlyItsLocalThumbMembers) {
  XQImageMessageBody body;
  body.setThumbnailSecretKey("unused");
  body.setThumbnailDisplayName("unused");
  EXPECT_EQ(encode(body, true),
            R"({"type":"img","url":"","filename":"","size":{"width":0.0,"height":0.0},)"
            R"("file_length":0,"localPath":"","attachmentDownloadStatus":3,"thumbLocalPath":"",)"
            R"("thumbnailDownloadStatus":3})");
}

// A "thumb" that is no string counts as missing. The picture's own URL and secret then replace the
// old thumbnail values, so an image read from a text with a URL has something to show as its
// thumbnail.
TEST(XQBodyCodecTest, ImageWithoutThumbTakesPictureUrlAndSecretAsThumb) {
  XQImageMessageBody body;
  body.setThumbnailRemotePath("old");
  body.setThumbnailSecretKey("old");
  body.codec().decodeBody(R"({"url":"https://h/p","secret":"s","thumb":1})");
  EXPECT_EQ(body.thumbnailRemotePath(), "https://h/p");
  EXPECT_EQ(body.thumbnailSecretKey(), "s");
}

// A video differs from an image in both directions: it writes "thumb" even when empty, and when
// the member is missing it does not fall back to its own URL and secret.
TEST(XQBodyCodecTest, VideoAlwaysWritesThumbAndKeepsItsThumbWhenTheTextHasNone) {
  XQVideoMessageBody empty;
  EXPECT_NE(encode(empty, false).find(R"("thumb":"")"), std::string::npos);

  XQVideoMessageBody body;
  body.setThumbnailRemotePath("old");
  body.setThumbnailSecretKey("old");
  body.codec().decodeBody(R"({"url":"https://h/v","secret":"s"})");
  EXPECT_EQ(body.thumbnailRemotePath(), "old");
  EXPECT_EQ(body.thumbnailSecretKey(), "old");
}

// Writing without a thumbnail URL and then falling back when reading do not cancel out: the
// thumbnail comes back as the picture itself, with its details at their defaults.
TEST(XQBodyCodecTest, ImageRoundTripWithoutThumbUrlLosesTheThumbDetails) {
  auto body = fullImage();
  auto& image = static_cast<XQImageMessageBody&>(*body);
  // The name, length and size from fullImage stay set, so their absence after reading is due to
  // the writer leaving them out.
  image.setThumbnailRemotePath("");
  image.setThumbnailSecretKey("");
  XQImageMessageBody read;
  read.codec().decodeBody(encode(image));
  EXPECT_EQ(read.thumbnailRemotePath(), "https://h/i/p");
  EXPECT_EQ(read.thumbnailSecretKey(), "is");
  EXPECT_EQ(read.thumbnailDisplayName(), "");
  EXPECT_EQ(read.thumbnailFileLength(), 0);
  EXPECT_EQ(read.thumbnailSize().width, 0);
  // Survives because the local members are written without regard to the URL.
  EXPECT_EQ(read.thumbnailLocalPath(), "/data/t.jpg");
}

// A thumbnail that is marked as arrived but has no length in the text gets the size of the local
// file. A length in the text takes precedence.
TEST(XQBodyCodecTest, ArrivedThumbnailWithoutLengthIsMeasured) {
  xqtest::TempDir dir;
  const std::string thumb = dir.file("t.jpg");
  // The temporary stream is closed at the end of this statement, so all five bytes are in the file
  // before it is measured.
  std::ofstream(thumb) << "12345";
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  const std::string text = R"({"thumbLocalPath":")" + thumb + R"(","thumbnailDownloadStatus":1})";
  XQImageMessageBody arrived;
  arrived.codec().decodeBody(text);
  EXPECT_EQ(arrived.thumbnailFileLength(), 5);
  EXPECT_EQ(arrived.thumbnailDownloadStatus(), XQFileMessageBody::SUCCEEDED);

  XQImageMessageBody known;
  // substr(1) drops the opening brace so that the length can be put in front of the same members.
  // The 9 differs from the real size of 5, which shows that the file was not measured.
  known.codec().decodeBody(R"({"thumbFileLength":9,)" + text.substr(1));
  EXPECT_EQ(known.thumbnailFileLength(), 9);
}

}  // namespace
}  // namespace tenvik
