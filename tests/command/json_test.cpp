// The JSON writer: string escaping case by case, byte for byte and as
// Python's json module reads it back, and the commas of nested objects
// and arrays.
#include <gtest/gtest.h>

#include <string>

#include "command/json.h"
#include "support/json_check.h"
#include "support/support.h"

namespace {

struct EscapeCase {
    const char *what;
    std::string in;        // bytes given to the writer
    std::string out;       // the JSON string it must write
    const char *decoded;   // what Python reads, as json.dumps(ensure_ascii=True) writes it
};

const EscapeCase escape_cases[] = {
    {"plain text", "plain", "\"plain\"", "\"plain\""},
    {"empty", "", "\"\"", "\"\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
    {"slash stays", "a/b", "\"a/b\"", "\"a/b\""},
    {"short escapes", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\"", "\"\\n\\t\\r\\b\\f\""},
    {"other controls", "\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\"", "\"\\u0001\\u001f\\u007f\""},
    {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\u0000b\""},
    {"two-byte UTF-8", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\\u00e9\""},
    {"three-byte UTF-8", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\"\\u20ac\""},
    {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
    {"last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\\udbff\\udfff\""},
    {"lone continuation byte", "a\x80" "b", "\"a\xef\xbf\xbd" "b\"", "\"a\\ufffdb\""},
    {"byte never in UTF-8", "\xff", "\"\xef\xbf\xbd\"", "\"\\ufffd\""},
    {"cut sequence", "\xe2\x82x", "\"\xef\xbf\xbd\xef\xbf\xbdx\"", "\"\\ufffd\\ufffdx\""},
    {"sequence cut by the end", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\""},
    {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\""},
    {"overlong three-byte", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\\ufffd\""},
    {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\\ufffd\""},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80",
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
};

std::string escaped(const std::string &in)
{
    Capture c;
    jw_escape(c.f, in.data(), in.size());
    return c.str();
}

TEST(Json, EscapesByteForByte)
{
    for (const EscapeCase &k : escape_cases)
        EXPECT_EQ(escaped(k.in), k.out) << k.what;
}

// All cases as one array read by Python: each string must decode to the
// text given, so the escaping is judged by a parser the writer does not
// share code with.
TEST(Json, PythonReadsEveryCase)
{
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    Capture c;
    JSONW jw;
    jw_init(&jw, c.f);
    jw_array(&jw);
    std::string expected = "[";
    for (const EscapeCase &k : escape_cases) {
        jw_string_n(&jw, k.in.data(), k.in.size());
        if (expected.size() > 1)
            expected += ", ";
        expected += k.decoded;
    }
    jw_end_array(&jw);
    expected += "]";
    EXPECT_EQ(json_python_value(c.str()), expected);
}

// Nested objects and arrays: commas between values only, keys before the
// values of objects, a line end after the outermost.
TEST(Json, NestingAndCommas)
{
    Capture c;
    JSONW jw;
    jw_init(&jw, c.f);
    jw_object(&jw);
    jw_member_int(&jw, "n", -3);
    jw_member_uint(&jw, "u", 18446744073709551615ull);
    jw_key(&jw, "list");
    jw_array(&jw);
    jw_int(&jw, 1);
    jw_object(&jw);
    jw_end_object(&jw);
    jw_array(&jw);
    jw_end_array(&jw);
    jw_null(&jw);
    jw_bool(&jw, true);
    jw_end_array(&jw);
    jw_key(&jw, "inner");
    jw_object(&jw);
    jw_member_string(&jw, "k\"ey", "v");
    jw_key(&jw, "f");
    jw_bool(&jw, false);
    jw_end_object(&jw);
    jw_end_object(&jw);
    std::string out = c.str();
    EXPECT_EQ(out, "{\"n\":-3,\"u\":18446744073709551615,\"list\":[1,{},[],null,true],"
                   "\"inner\":{\"k\\\"ey\":\"v\",\"f\":false}}\n");
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    EXPECT_EQ(json_python_value(out), "{\"inner\": {\"f\": false, \"k\\\"ey\": \"v\"}, "
                                      "\"list\": [1, {}, [], null, true], \"n\": -3, \"u\": 18446744073709551615}");
}

// The schema check the listings' tests rely on refuses what does not fit:
// a wrong type, a missing or an unexpected member, an element of an array,
// and a document Python cannot parse.
TEST(Json, SchemaCheckRefusesWhatDoesNotFit)
{
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    struct Case {
        const char *doc, *schema, *said;
    } cases[] = {
        {R"({"a": 1, "b": null})", R"({"a": "int", "b": "str|null", "c?": "bool"})", ""},
        {R"({"a": "1"})", R"({"a": "int"})", "$.a: '1' is not int"},
        {R"({"a": true})", R"({"a": "int"})", "$.a: True is not int"},
        {R"({})", R"({"a": "int"})", "$: no member a"},
        {R"({"a": 1, "z": 2})", R"({"a": "int"})", "$: unexpected member z"},
        {R"([{"a": 1}, {"a": null}])", R"([{"a": "int"}])", "$[1].a: None is not int"},
        {R"({"a": })", R"({"a": "int"})", "PARSE ERROR: "},
    };
    // Python's own words after "PARSE ERROR: " differ between versions.
    for (const Case &c : cases) {
        std::string said = json_schema_errors(c.doc, c.schema);
        if (std::string(c.said) == "PARSE ERROR: ")
            EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        else
            EXPECT_EQ(said, c.said) << c.doc;
    }
}

// The key-value lines: the text line without a writer, a member with one.
TEST(Json, KeyValueLinesAndMembers)
{
    Capture text;
    kv_string(text.f, nullptr, "status", "up");
    kv_int(text.f, nullptr, "port", 80);
    EXPECT_EQ(text.str(), "  status    up\n  port      80\n");
    Capture json;
    JSONW jw;
    jw_init(&jw, json.f);
    jw_object(&jw);
    kv_string(json.f, &jw, "status", "up");
    kv_int(json.f, &jw, "port", 80);
    jw_end_object(&jw);
    EXPECT_EQ(json.str(), "{\"status\":\"up\",\"port\":80}\n");
}

}  // namespace
