// Location database files for the tests, generated: rows of the two CSV
// formats written into the test's KVN_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/support.h"

// Country codes the generated databases cycle through, with their
// three-letter codes and names.
struct COUNTRY {
    const char *code;
    const char *cntry;
    const char *name;
};
inline constexpr COUNTRY test_countries[] = {
    {"DE", "DEU", "GERMANY"},        {"FR", "FRA", "FRANCE"},          {"US", "USA", "UNITED STATES"},
    {"JP", "JPN", "JAPAN"},          {"BR", "BRA", "BRAZIL"},          {"AU", "AUS", "AUSTRALIA"},
    {"KR", "KOR", "KOREA, REPUBLIC OF"}, {"NL", "NLD", "NETHERLANDS"}, {"CA", "CAN", "CANADA"},
};
inline constexpr int test_country_count = sizeof test_countries / sizeof test_countries[0];

// "a.b.c.d" of an address number.
inline std::string dotted(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
           "." + std::to_string(a & 255);
}

// An IPv4 database of `rows` areas of `step` addresses each from
// 1.0.0.0 on, in the 7-column form, with a comment and an empty line;
// area i lies in test_countries[i % test_country_count].
inline std::string generated_db4(int rows, uint32_t step = 256)
{
    std::string s = "# generated IPv4 location database\n\n";
    for (int i = 0; i < rows; i++) {
        uint32_t first = 0x01000000u + (uint32_t)i * step;
        const COUNTRY &c = test_countries[i % test_country_count];
        s += "\"" + std::to_string(first) + "\",\"" + std::to_string(first + step - 1) + "\",\"ripencc\",\"1000000000\",\"" +
             c.code + "\",\"" + c.cntry + "\",\"" + c.name + "\"\n";
    }
    return s;
}

// The IPv6 address of area i of generated_db6: 2001:db8:<i>::, or the
// last address of the area with `last`.
inline std::string db6_address(int i, bool last = false)
{
    char buf[64];
    snprintf(buf, sizeof buf, "2001:db8:%x:%x%s", (unsigned)i >> 16, (unsigned)i & 0xffff,
             last ? ":ffff:ffff:ffff:ffff" : "::");
    return buf;
}

// An IPv6 database of `rows` /64 areas from 2001:db8:0:0::/64 on, with a
// comment line, an empty line and an unassigned ZZ area at the end.
inline std::string generated_db6(int rows)
{
    std::string s = "# generated IPv6 location database\n\n";
    for (int i = 0; i < rows; i++) {
        const COUNTRY &c = test_countries[i % test_country_count];
        s += db6_address(i) + "-" + db6_address(i, true) + "," + c.code + ",ripencc,20000101\n";
    }
    s += "2001:db8:ffff::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,ZZ,iana,20000101\n";
    return s;
}
