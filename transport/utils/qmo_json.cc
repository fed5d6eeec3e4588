/*
 * Wraps jansson in flat C functions that read, serialise and edit the members of a JSON object.
 * Lookups go through Member, which turns a null value, null key or non-object into a null member.
 * The jansson type tests are false for null, so such cases fall through to each reader's default
 * without checks of their own.
 */
#include "transport/utils/qmo_json.h"

#include <cstdlib>

namespace {

// The member |key| of |value| when |value| is an object, else null.
json_t* Member(const json_t* value, const char* key) {
  if (value == nullptr || key == nullptr || !json_is_object(value)) return nullptr;
  return json_object_get(value, key);
}

}  // namespace

extern "C" {

json_t* qmo_json_from_string(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  json_error_t error;
  return json_loads(text, 0, &error);
}

void qmo_json_destroy(json_t* value) { json_decref(value); }

bool qmo_json_check_integrity(const json_t* value) {
  if (value == nullptr) return false;
  char* text = json_dumps(value, 0);
  if (text == nullptr) return false;
  std::free(text);
  return true;
}

const char* qmo_json_get_string(const json_t* value, const char* key) {
  const json_t* member = Member(value, key);
  return json_is_string(member) ? json_string_value(member) : "";
}

int64_t qmo_json_get_integer(const json_t* value, const char* key) {
  const json_t* member = Member(value, key);
  // A stored -1 looks the same as a missing member; qmo_json_is_key_exist tells them apart.
  return json_is_integer(member) ? static_cast<int64_t>(json_integer_value(member)) : -1;
}

double qmo_json_get_real(const json_t* value, const char* key) {
  const json_t* member = Member(value, key);
  // jansson keeps integers and reals as separate types, so a member written as 3 gives 0.0 here,
  // while 3.0 gives 3.0.
  return json_is_real(member) ? json_real_value(member) : 0.0;
}

bool qmo_json_get_boolean(const json_t* value, const char* key) {
  return json_is_true(Member(value, key));
}

bool qmo_json_is_key_exist(const json_t* value, const char* key) {
  return Member(value, key) != nullptr;
}

const char* qmo_json_to_string(const json_t* value, const char* key, bool* allocated) {
  if (allocated == nullptr) return "";
  *allocated = false;
  const json_t* member = Member(value, key);
  if (json_is_object(member) || json_is_array(member)) {
    char* text = json_dumps(member, 0);
    if (text == nullptr) return "";
    *allocated = true;
    return text;
  }
  // This text belongs to the member and must not be freed, hence the flag staying false.
  return json_is_string(member) ? json_string_value(member) : "";
}

bool qmo_json_del_key(json_t* value, const char* key) {
  // Besides finding the key, this keeps null and non-object values away from the delete call.
  if (Member(value, key) == nullptr) return false;
  return json_object_del(value, key) == 0;
}

}  // extern "C"
