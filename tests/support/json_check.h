// JSON read back by a real parser: Python's json module in a child
// process, so the tests of the writer and of the listings' JSON forms do
// not judge the output with the code that wrote it.
#pragma once

#include <string>

// Whether python3 can be run; the tests that need it skip without it.
bool python_json_available();

// Parses doc with json.load and compares it with the schema, itself JSON:
// an object names every member the value must have (a key ending in "?"
// a member it may have, and no others are allowed), an array gives the
// schema of each element, a string the types a value may take, joined by
// "|": "int", "str", "bool", "null", "any". Returns "" when the document
// parses and fits, or what Python said.
std::string json_schema_errors(const std::string &doc, const std::string &schema);

// Parses doc and returns json.dumps(value, ensure_ascii=True,
// sort_keys=True) of what Python read (so tests compare decoded values),
// or "PARSE ERROR: ..." when Python refused it.
std::string json_python_value(const std::string &doc);
