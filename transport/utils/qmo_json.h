// The qmo_ layer's JSON readers over jansson: parse a text, read typed members of an object,
// serialise a member, delete a member and release the value. The automatic fallback reads its
// configuration with them. Null values and missing keys give the function's default.
#pragma once

#include <jansson.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parses |text|; returns the value (one reference, for qmo_json_destroy) or null for a null,
// empty or malformed text.
json_t* qmo_json_from_string(const char* text);

// Drops one reference of |value|; frees it with the last one. Null does nothing.
void qmo_json_destroy(json_t* value);

// True when |value| serialises to a text.
bool qmo_json_check_integrity(const json_t* value);

// The text of string member |key| of object |value|; "" (never null) otherwise. The text lives
// as long as the value.
const char* qmo_json_get_string(const json_t* value, const char* key);

// The integer member |key| of object |value|; -1 when it is missing or not an integer.
int64_t qmo_json_get_integer(const json_t* value, const char* key);

// The real member |key| of object |value|; 0.0 when it is missing or not a real.
double qmo_json_get_real(const json_t* value, const char* key);

// True only when member |key| of object |value| is true.
bool qmo_json_get_boolean(const json_t* value, const char* key);

// True when object |value| has a member |key|, whatever its type.
bool qmo_json_is_key_exist(const json_t* value, const char* key);

// Member |key| of object |value| as text: an object or array member is serialised into a new
// text that the caller frees with free(), and *|allocated| is set true; a string member gives
// its own text; anything else gives "". *|allocated| is false unless the text was allocated.
const char* qmo_json_to_string(const json_t* value, const char* key, bool* allocated);

// Removes member |key| from object |value|; true when it existed.
bool qmo_json_del_key(json_t* value, const char* key);

#ifdef __cplusplus
}  // extern "C"
#endif
