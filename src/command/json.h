// The JSON writer of the listings' `json` forms: objects, arrays, members
// and values written straight to a stream, with the commas placed by the
// writer. Strings are escaped as RFC 8259 asks: the quote, the backslash
// and the control characters (the short escapes where JSON has one,
// \u00XX otherwise); valid UTF-8 passes through as it is, and a byte that
// does not begin or continue a valid sequence becomes U+FFFD, so the
// output is always valid UTF-8 whatever a name or session id holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int JW_MAXDEPTH = 8;   // nesting a listing may use

struct JSONW {
    FILE *out;                        // stream written to
    int depth;                        // open objects and arrays
    bool started[JW_MAXDEPTH + 1];    // a value was written at this level: the next needs a comma
    bool after_key;                   // a key was written: the next value is its own
};

// Writes text as a JSON string, quotes included.
void jw_escape(FILE *out, const char *text, size_t len);

void jw_init(JSONW *jw, FILE *out);
// An object or array, as a value (after jw_key inside an object, or as an
// element of an array). Deeper than JW_MAXDEPTH is not refused but loses
// the commas' bookkeeping of the levels below: listings stay shallow.
void jw_object(JSONW *jw);
void jw_array(JSONW *jw);
// Closes the innermost object or array; the outermost also ends the line.
void jw_end_object(JSONW *jw);
void jw_end_array(JSONW *jw);
// The name of the next member of an object.
void jw_key(JSONW *jw, const char *key);
void jw_string(JSONW *jw, const char *text);
void jw_string_n(JSONW *jw, const char *text, size_t len);
void jw_int(JSONW *jw, long long value);
void jw_uint(JSONW *jw, unsigned long long value);
void jw_bool(JSONW *jw, bool value);
void jw_null(JSONW *jw);

// Members: a key and its value.
void jw_member_string(JSONW *jw, const char *key, const char *text);
void jw_member_int(JSONW *jw, const char *key, long long value);
void jw_member_uint(JSONW *jw, const char *key, unsigned long long value);

// A member of a key-value listing, or its text line "  <key:10><value>"
// when jw is null: the one place the shape of such a line is kept for the
// listings that have a json form.
void kv_string(FILE *out, JSONW *jw, const char *key, const char *text);
void kv_int(FILE *out, JSONW *jw, const char *key, long long value);
