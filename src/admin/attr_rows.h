// ATTRROW: the settable attributes of an object record (a server, a
// target) as rows of data, read by one setter per kind of value. A row
// names the subcommand, where the value lives in the record (offsetof),
// how a value word is read (kind, range, keywords) and the message that
// refuses it. Values a kind does not cover go to the row's own function.
//
// WRITEROW: the lines of the object's block in the configuration file,
// in writing order, read by one writer per kind of line.
//
// The object kinds (OBJKIND) join each kind's rows with its records for
// the `server` and `target` commands, their block writers, listings and
// `show <kind> <n>`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/json.h"
#include "command/tp.h"
#include "config/config_writer.h"
#include "config/object_types.h"

enum ATTRKIND {
    ATTR_KEYWORD,   // one of `keywords`; its code is stored (int32_t)
    ATTR_NUMBER,    // one of `keywords` (its code), else a whole number in [min, max] (int32_t)
    ATTR_ADDR,      // an address of `size` bytes (4 or 16); a keyword clears it
    ATTR_PORT,      // a port number (port_number), stored in network order (uint16_t)
    ATTR_TEXT,      // free text in a buffer of `size` bytes (cw_set_text in `form`)
    ATTR_SID,       // a session identifier handler for `side` (SIDHANDLER)
    ATTR_CUSTOM,    // the row's function `set`
};

// Row flags.
constexpr int ATTR_ZERO = 1;     // ATTR_NUMBER: 0 is taken besides [min, max]
constexpr int ATTR_CLEAR = 2;    // ATTR_ADDR: a value that is no address clears the field first
constexpr int ATTR_OWN = 256;    // ATTR_CUSTOM: this bit and the ones above are the row function's own

struct ATTRROW;

// Applies `value` to the record (a SERVER or TARGET) of number n by the
// row; returns the command's result.
using ATTRSET = int (*)(void *record, int n, const char *value, const ATTRROW &row);

// Fields a row leaves out are empty (kind ATTR_CUSTOM, no keywords).
struct ATTRROW {
    const char *name = nullptr;               // subcommand keyword
    bool exact = false;                       // must be typed in full (else abbreviations pass)
    ATTRKIND kind = ATTR_CUSTOM;              // how the value is read
    size_t field = 0;                         // offsetof the value in the record
    size_t size = 0;                          // address width, text buffer size
    long min = 0;                             // ATTR_NUMBER: smallest number taken
    long max = 0;                             // ATTR_NUMBER: largest number taken
    const KEYWORD_CODE *keywords = nullptr;   // words taken instead of a value, matched in order
    int nkeywords = 0;                        // entries of keywords
    const char *message = nullptr;            // refusal; "%s" is the value, a following "%d" the record number
    int flags = 0;                            // ATTR_ZERO, ATTR_CLEAR, bits from ATTR_OWN
    CWFORM form = CW_QUOTED;                  // ATTR_TEXT: how the text is written
    int side = 0;                             // ATTR_SID: SID_SERVER or SID_TARGET
    ATTRSET set = nullptr;                    // ATTR_CUSTOM: applies the value
};

// How a setting is written in an object's block of the configuration
// file: one inner line, or none while the setting has its default.
enum WRITEKIND {
    WRITE_TEXT,      // "<word> <text>" by cw_string, unless empty
    WRITE_QUOTED,    // "<word> \"<text>\"", unless empty
    WRITE_FLAG,      // `line`, unless 0 (int32_t)
    WRITE_EQUAL,     // `line`, when the value is `value` (int32_t)
    WRITE_NUMBER,    // "<word> <n>", unless the value is `value` (int32_t)
    WRITE_ADDR,      // "<word> <address>" of `value` bytes (4 or 16), unless all zero
    WRITE_PORT,      // "<word> <port>" of a network-order port, unless 0
    WRITE_PROTOCOL,  // "<word> <protocol>" for tcp, udp and sctp only
    WRITE_SID,       // "<word> <handler>", unless none or the handler `sid`
    WRITE_CUSTOM,    // the row's function `write`
};

struct WRITEROW;

// Writes the row's line(s) for a record (a SERVER or TARGET).
using ROWWRITE = void (*)(FILE *out, const char *fmt, const void *record, const WRITEROW &row);

// Fields a row leaves out are empty (kind WRITE_CUSTOM).
struct WRITEROW {
    const char *word = nullptr;               // first word of the line
    WRITEKIND kind = WRITE_CUSTOM;            // when and how it is written
    size_t field = 0;                         // offsetof the value in the record
    int32_t value = 0;                        // default, compared value or address width
    const char *line = nullptr;               // WRITE_FLAG, WRITE_EQUAL: the whole line
    SIDHANDLER sid = nullptr;                 // WRITE_SID: the default handler
    bool (*when)(const void *record) = nullptr; // written only when this says so (none: always)
    ROWWRITE write = nullptr;                 // WRITE_CUSTOM: writes the line
};

// The lines of the rows in order, for one record.
void attr_write(FILE *out, const char *fmt, const WRITEROW *rows, int count, const void *record);

// The field a write row names in a record.
const void *attr_value(const void *record, const WRITEROW &row);

// The kinds of object whose settings are rows.
enum OBJKIND { OBJ_SERVER, OBJ_TARGET };

// The rows of each kind (server_commands.cpp, target_commands.cpp): the
// settings in matching order, the block's lines in writing order.
extern const ATTRROW server_attributes[];
extern const int server_attribute_count;
extern const WRITEROW server_lines[];
extern const int server_line_count;
extern const ATTRROW target_attributes[];
extern const int target_attribute_count;
extern const WRITEROW target_lines[];
extern const int target_line_count;

// `<kind> <n> {`, `<kind> <n> }`, `<kind> <n> <subcommand> <value>`. The
// number must be in range ("<kind> index out of range"); a registered
// object refuses changes outside a reload; other three-word lines and
// other word counts are argument errors. The first row whose name the
// subcommand matches (in full for exact rows, else by abbreviation) sets
// the value; "unknown <kind> subcommand <subcommand>" when none does.
int attr_object_command(int argc, char **argv, OBJKIND kind);

// The object number a word names, or 0 after "<kind> index out of range"
// when it names none.
int attr_object_number(const char *word, OBJKIND kind);

// "<kind> <n> {", the lines of the object's settings, "}".
void attr_write_block(FILE *out, const char *fmt, OBJKIND kind, int n);

// A listing of the registered objects of a kind: a row of headings, then
// a row for each, its number first and then the cells `cells` adds. Given
// keys (the JSON member names of the columns), the same rows as JSON.
int attr_listing(FILE *out, OBJKIND kind, const char *const *headings, int count, void (*cells)(TP *tp, int n),
                 const char *const *keys = nullptr);

// Listing cells shared by servers and targets: the IPv4 and IPv6
// addresses ("-" for none); the port ("any" for 0, network order), the
// protocol and the two network numbers.
void attr_address_cells(TP *tp, const uint8_t ipaddr[4], const uint8_t ipaddr6[16]);
void attr_service_cells(TP *tp, uint16_t port, int32_t protocol, int32_t network, int32_t network6);

// `show <kind> <n>` for the number `word`: "<kind> <n>", then the lines
// `lines` writes for object n.
int attr_show(FILE *out, OBJKIND kind, const char *word, void (*lines)(FILE *out, int n));

// The address lines of `show <kind> <n>`: ipaddr with the text given,
// ipaddr6 unless the address is all zero.
void attr_show_addresses(FILE *out, JSONW *jw, const char *ipaddr, const uint8_t ipaddr6[16]);

// The field a row names in a record.
void *attr_field(void *record, const ATTRROW &row);
