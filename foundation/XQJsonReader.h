#pragma once
// Parses the JSON texts of the data model and reads their members by type. Every reader of a
// message, body, reaction or thread text parses through here, so each gets the same rules: one
// standard JSON value and nothing after it, numbers read back exactly as they were written, and
// no text nested deeper than kMaxDepth, so that neither parsing nor writing a value back can
// exhaust the stack.
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tenvik {

class XQJsonReader {
 public:
  // Objects and arrays nested deeper than this make a text count as one that does not parse.
  static constexpr unsigned kMaxDepth = 64;

  // A parsed text. Its first kilobytes of values and parser state live inside the object, so
  // a typical message text is read without going to the heap.
  class Document {
   public:
    Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The text's value; null until a parse succeeded.
    const rapidjson::Value& root() const { return mDocument; }

   private:
    friend class XQJsonReader;
    using Allocator = rapidjson::MemoryPoolAllocator<>;

    alignas(16) char mValueBuffer[4096];
    alignas(16) char mStackBuffer[2048];
    Allocator mValues;
    Allocator mStack;
    rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator> mDocument;
  };

  // Parses |text| into |document|; false when it is not one standard JSON value followed by
  // nothing but white space, or when it nests deeper than kMaxDepth.
  static bool parse(const std::string& text, Document& document);
  // Parses |text| by the same rules into |document|, whose values live in its own allocator, for
  // a reader that keeps or changes them; false, and |document| unchanged, when it does not parse.
  static bool parse(const std::string& text, rapidjson::Document& document);
  // The same, with |errorCode| set to the parser's error code (rapidjson::ParseErrorCode): 0 when
  // it parsed, kParseErrorDocumentRootNotSingular for text after the value, kParseErrorTermination
  // for a value these rules refuse (nesting deeper than kMaxDepth, ...).
  static bool parse(const std::string& text, rapidjson::Document& document, int& errorCode);
  // The compact UTF-8 text of |value|.
  static std::string write(const rapidjson::Value& value);

  // The member |key| of |object|, or null when |object| is not an object or has no such member.
  static const rapidjson::Value* member(const rapidjson::Value& object, const char* key);
  // The member |key| of |object| when it is an object (or an array), else null.
  static const rapidjson::Value* objectMember(const rapidjson::Value& object, const char* key);
  static const rapidjson::Value* arrayMember(const rapidjson::Value& object, const char* key);

  // Each getter sets |out| from the member |key| of |object| and returns true when the member
  // is present and passes the type's test; otherwise it returns false and leaves |out| alone.
  // string: a JSON string.
  static bool getString(const rapidjson::Value& object, const char* key, std::string& out);
  // int: an integer that fits a signed 32-bit int.
  static bool getInt(const rapidjson::Value& object, const char* key, int32_t& out);
  // int64: an integer that fits a signed 64-bit int.
  static bool getInt64(const rapidjson::Value& object, const char* key, int64_t& out);
  // uint64: an integer from 0 to 2^64-1.
  static bool getUint64(const rapidjson::Value& object, const char* key, uint64_t& out);
  // double: only a number stored as floating point (written with a fraction or an exponent, or
  // an integer beyond 64 bits); an integer such as 640 does not pass.
  static bool getDouble(const rapidjson::Value& object, const char* key, double& out);

  // The text of the JSON string |value|, embedded zero bytes included.
  static std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
  }
  // The text of the member |key| of |object| (embedded zero bytes included), or none when
  // |object| is not an object or the member is absent or not a JSON string.
  static std::optional<std::string> stringMember(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* value = member(object, key);
    if (value == nullptr || !value->IsString()) return std::nullopt;
    return text(*value);
  }
};

}  // namespace tenvik
