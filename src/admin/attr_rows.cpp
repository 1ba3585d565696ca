// One setter per kind of attribute value and one writer per kind of
// block line; the server and target commands hold the rows, the object
// kinds table below joins them with the records. A refused value leaves
// the field as it was, except for an ATTR_CLEAR address.
#include "admin/attr_rows.h"

#include <arpa/inet.h>
#include <cstring>

#include "balance/session_id.h"
#include "command/interpreter.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "admin/server_commands.h"

// The field lies row.field bytes into the record; the row's kind decides what type the caller
// casts it to.
void *
attr_field(void *record, const ATTRROW &row)
{
    return static_cast<char *>(record) + row.field;
}

namespace {

// The row's message with the value (and the record number).
int
refuse(const ATTRROW &row, const char *value, int n)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return cmd_error(row.message, value, n);
#pragma GCC diagnostic pop
}

// The code of the first of the row's keywords that value abbreviates.
bool
row_keyword(const ATTRROW &row, const char *value, int32_t *code)
{
    // Keywords are tried in table order, so when a value abbreviates two of them the earlier one's
    // code is stored.
    for (int i = 0; i < row.nkeywords; i++)
        if (keyword_match(value, row.keywords[i].name)) {
            *code = row.keywords[i].code;
            return true;
        }
    return false;
}

int
set_number(int32_t *field, int n, const char *value, const ATTRROW &row)
{
    int32_t code;
    // Keywords are tried before parsing, so a keyword is taken even where the word would also
    // parse as a number.
    if (row_keyword(row, value, &code)) {
        *field = code;
        return 1;
    }
    long v;
    if (!parse_number(value, false, &v))
        return refuse(row, value, n);
    // With min 1, max 100 and ATTR_ZERO, "0" is stored and "101" refused; without ATTR_ZERO, "0"
    // is refused too.
    bool zero = (row.flags & ATTR_ZERO) != 0 && v == 0;
    if (!zero && (v < row.min || v > row.max))
        return refuse(row, value, n);
    *field = (int32_t)v;
    return 1;
}

int
set_addr(uint8_t *field, int n, const char *value, const ATTRROW &row)
{
    uint8_t a[16];
    // A size of 4 reads IPv4, any other size IPv6; the 16-byte buffer holds either before row.size
    // bytes are copied.
    bool ok = row.size == 4 ? parse_ipv4(value, a) : parse_ipv6(value, a);
    if (ok) {
        memcpy(field, a, row.size);
        return 1;
    }
    // An ATTR_CLEAR row zeroes the address before the keyword test, so even a refused word leaves
    // the field cleared; other rows keep the old address on refusal.
    if (row.flags & ATTR_CLEAR)
        memset(field, 0, row.size);
    int32_t code;
    if (!row_keyword(row, value, &code))
        return refuse(row, value, n);
    // Every keyword clears the address; its code is not used.
    memset(field, 0, row.size);
    return 1;
}

// Returns -1 when the line is a subcommand to run now, else the result.
int
object_prologue(int argc, char **argv, const char *kind, bool registered)
{
    // A registered object refuses every line, block braces included, unless a reload pass is
    // running.
    if (registered && interp.reload_pass == 0)
        return cmd_error("cannot change registered %s, unregister first\n", kind);
    // Three words are only "<kind> <n> {" or "<kind> <n> }".
    if (argc == 3) {
        if (strcmp(argv[2], "{") == 0) {
            block_open(kind, argv[1]);
            return 1;
        }
        if (strcmp(argv[2], "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("argument error\n");
    }
    if (argc != 4)
        return cmd_error("argument error\n");
    // -1 makes the caller read argv[2] and argv[3] as subcommand and value; only four-word lines
    // get here.
    return -1;
}

// The first row the subcommand names sets the value.
int
attr_set(const ATTRROW *rows, int count, void *record, int n, const char *kind, const char *subcommand,
         const char *value)
{
    // Rows are tried in order and the first match wins, so an abbreviation fitting two rows goes
    // to the earlier one; exact rows take only the full name.
    for (int i = 0; i < count; i++) {
        const ATTRROW &row = rows[i];
        if (row.exact ? strcmp(subcommand, row.name) != 0 : !keyword_match(subcommand, row.name))
            continue;
        void *field = attr_field(record, row);
        int32_t code;
        uint16_t port;
        switch (row.kind) {
        case ATTR_KEYWORD:
            if (!row_keyword(row, value, &code))
                return refuse(row, value, n);
            *static_cast<int32_t *>(field) = code;
            return 1;
        case ATTR_NUMBER:
            return set_number(static_cast<int32_t *>(field), n, value, row);
        case ATTR_ADDR:
            return set_addr(static_cast<uint8_t *>(field), n, value, row);
        case ATTR_PORT:
            if (!port_number(value, strlen(value), &port))
                return refuse(row, value, n);
            *static_cast<uint16_t *>(field) = htons(port);
            return 1;
        case ATTR_TEXT:
            // cw_set_text checks the text against the buffer of row.size bytes and gives the
            // result itself.
            return cw_set_text(static_cast<char *>(field), row.size, value, row.form);
        case ATTR_SID: {
            // No handler of that name for row.side is a refusal; the field keeps its old handler.
            SIDHANDLER h = sid_lookup(value, row.side);
            if (h == nullptr)
                return refuse(row, value, n);
            *static_cast<SIDHANDLER *>(field) = h;
            return 1;
        }
        case ATTR_CUSTOM:
            // The custom function gets the whole record and row, so it can reach other fields and
            // its own flag bits.
            return row.set(record, n, value, row);
        }
    }
    // Also reached when the table has no rows.
    return cmd_error("unknown %s subcommand %s\n", kind, subcommand);
}

void *
server_record(int n)
{
    // Records to be changed are reached through cfg_edit(); the view functions below read cfg
    // directly.
    return &cfg_edit().servers[n];
}

void *
target_record(int n)
{
    return &cfg_edit().targets[n];
}

const void *
server_view(int n)
{
    return &cfg.servers[n];
}

const void *
target_view(int n)
{
    return &cfg.targets[n];
}

// A kind of object and its rows.
struct ATTRTABLE {
    const char *kind;              // "server", "target"
    int max;                       // highest object number
    void *(*edit)(int n);          // the record of object n, to be changed
    const void *(*view)(int n);    // the record of object n, to be read
    size_t registered;             // offsetof the record's registered flag (int32_t)
    const ATTRROW *rows;           // the settings, tried in order
    const int *count;              // entries of rows
    const WRITEROW *lines;         // the block's lines, in writing order
    const int *nlines;             // entries of lines
};

// Any nonzero int32_t at the table's offset counts as registered.
bool
registered(const ATTRTABLE &table, const void *record)
{
    return *reinterpret_cast<const int32_t *>(static_cast<const char *>(record) + table.registered) != 0;
}

// By OBJKIND.
const ATTRTABLE object_kinds[] = {
    {.kind = "server", .max = MAXSERVER, .edit = server_record, .view = server_view,
     .registered = offsetof(SERVER, registered), .rows = server_attributes, .count = &server_attribute_count,
     .lines = server_lines, .nlines = &server_line_count},
    {.kind = "target", .max = MAXTARGET, .edit = target_record, .view = target_view,
     .registered = offsetof(TARGET, registered), .rows = target_attributes, .count = &target_attribute_count,
     .lines = target_lines, .nlines = &target_line_count},
};

} // namespace

int
attr_object_command(int argc, char **argv, OBJKIND kind)
{
    const ATTRTABLE &table = object_kinds[kind];
    // On 0 the range error has already been reported, and 0 is the command's result.
    int n = attr_object_number(argv[1], kind);
    if (n == 0)
        return 0;
    void *record = table.edit(n);
    // The registered test comes before the word count, so a registered object refuses even
    // malformed lines with that message.
    int done = object_prologue(argc, argv, table.kind, registered(table, record));
    if (done >= 0)
        return done;
    return attr_set(table.rows, *table.count, record, n, table.kind, argv[2], argv[3]);
}

const void *
attr_value(const void *record, const WRITEROW &row)
{
    // The read-only counterpart of attr_field, for write rows.
    return static_cast<const char *>(record) + row.field;
}

// One row; nothing while the setting has its default.
static void
write_row(FILE *out, const char *fmt, const void *record, const WRITEROW &row)
{
    const void *field = attr_value(record, row);
    int32_t number = 0;
    // Only the int32_t kinds read a number; a port field is two bytes and text or addresses are
    // byte arrays.
    if (row.kind == WRITE_FLAG || row.kind == WRITE_EQUAL || row.kind == WRITE_NUMBER || row.kind == WRITE_PROTOCOL)
        number = *static_cast<const int32_t *>(field);
    const char *text = static_cast<const char *>(field);
    // 64 bytes hold the longest IPv6 text form and its terminator.
    char addr[64];
    switch (row.kind) {
    case WRITE_TEXT:
        if (text[0] == '\0')
            return;
        cw_inner(out, fmt);
        fprintf(out, "%s ", row.word);
        cw_string(out, text);
        fputc('\n', out);
        return;
    case WRITE_QUOTED:
        if (text[0] != '\0') {
            cw_inner(out, fmt);
            fprintf(out, "%s \"%s\"\n", row.word, text);
        }
        return;
    case WRITE_FLAG:
    case WRITE_EQUAL:
        // row.line goes out as is with no newline added, so it must carry its own.
        if (row.kind == WRITE_FLAG ? number != 0 : number == row.value) {
            cw_inner(out, fmt);
            fputs(row.line, out);
        }
        return;
    case WRITE_NUMBER:
        // With row.value 0, a field of 0 writes nothing and 5 writes "<word> 5".
        if (number != row.value) {
            cw_inner(out, fmt);
            fprintf(out, "%s %d\n", row.word, number);
        }
        return;
    case WRITE_ADDR: {
        const uint8_t *a = static_cast<const uint8_t *>(field);
        // row.value 4 means an IPv4 field, any other value a 16-byte IPv6 one.
        if (row.value == 4 ? ipv4_is_zero(a) : ipv6_is_zero(a))
            return;
        cw_inner(out, fmt);
        fprintf(out, "%s %s\n", row.word,
                row.value == 4 ? format_ipv4(addr, sizeof addr, a) : format_ipv6(addr, sizeof addr, a));
        return;
    }
    case WRITE_PORT: {
        uint16_t port = *static_cast<const uint16_t *>(field);
        if (port != 0) {
            cw_inner(out, fmt);
            fprintf(out, "%s %d\n", row.word, ntohs(port));
        }
        return;
    }
    case WRITE_PROTOCOL:
        // Codes outside PROTO_TCP through PROTO_SCTP write no line.
        if (number >= PROTO_TCP && number <= PROTO_SCTP) {
            cw_inner(out, fmt);
            fprintf(out, "%s %s\n", row.word, protocol_name(number));
        }
        return;
    case WRITE_SID: {
        SIDHANDLER h = *static_cast<const SIDHANDLER *>(field);
        // Both no handler and the row's default handler are left out.
        if (h != row.sid && h != nullptr) {
            cw_inner(out, fmt);
            fprintf(out, "%s %s\n", row.word, sid_name(h));
        }
        return;
    }
    case WRITE_CUSTOM:
        // The custom writer decides itself whether anything is written.
        row.write(out, fmt, record, row);
        return;
    }
}

void
attr_write(FILE *out, const char *fmt, const WRITEROW *rows, int count, const void *record)
{
    // A row whose when function says no is skipped, whatever its value.
    for (int i = 0; i < count; i++)
        if (rows[i].when == nullptr || rows[i].when(record))
            write_row(out, fmt, record, rows[i]);
}

int
attr_object_number(const char *word, OBJKIND kind)
{
    const ATTRTABLE &table = object_kinds[kind];
    int n = parse_index(word);
    // Numbers run from 1 to the kind's max, so "0" or anything above max is refused and 0
    // returned.
    if (n < 1 || n > table.max)
        return cmd_error("%s index out of range\n", table.kind);
    return n;
}

void
attr_write_block(FILE *out, const char *fmt, OBJKIND kind, int n)
{
    const ATTRTABLE &table = object_kinds[kind];
    cw_word(out, fmt, table.kind);
    fprintf(out, "%d {\n", n);
    // The block is written from cfg through view, not through cfg_edit.
    attr_write(out, fmt, table.lines, *table.nlines, table.view(n));
    cw_close(out, fmt);
}

int
attr_listing(FILE *out, OBJKIND kind, const char *const *headings, int count, void (*cells)(TP *tp, int n),
             const char *const *keys)
{
    const ATTRTABLE &table = object_kinds[kind];
    TP *tp = tp_new(out);
    // Keys are set before any cell, so the heading row and all data rows come out as JSON.
    if (keys != nullptr)
        tp_json(tp, keys);
    for (int i = 0; i < count; i++)
        tp_cell(tp, headings[i]);
    tp_newrow(tp);
    // Objects are listed in number order, and only registered ones.
    for (int n = 1; n <= table.max; n++) {
        if (!registered(table, table.view(n)))
            continue;
        tp_int(tp, n);
        cells(tp, n);
        tp_newrow(tp);
    }
    tp_print(tp);
    tp_free(tp);
    return 1;
}

int
attr_show(FILE *out, OBJKIND kind, const char *word, void (*lines)(FILE *out, int n))
{
    int n = attr_object_number(word, kind);
    if (n == 0)
        return 0;
    fprintf(out, "%s %d\n", object_kinds[kind].kind, n);
    lines(out, n);
    return 1;
}

void
attr_show_addresses(FILE *out, JSONW *jw, const char *ipaddr, const uint8_t ipaddr6[16])
{
    char text[64];
    kv_string(out, jw, "ipaddr", ipaddr);
    // ipaddr is printed as given; ipaddr6 is formatted here and left out while all zero.
    if (!ipv6_is_zero(ipaddr6))
        kv_string(out, jw, "ipaddr6", format_ipv6(text, sizeof text, ipaddr6));
}

void
attr_address_cells(TP *tp, const uint8_t ipaddr[4], const uint8_t ipaddr6[16])
{
    if (ipv4_is_zero(ipaddr))
        tp_none(tp);
    else
        tp_ipv4(tp, ipaddr);
    if (ipv6_is_zero(ipaddr6))
        tp_none(tp);
    else
        tp_ipv6(tp, ipaddr6);
}

void
attr_service_cells(TP *tp, uint16_t port, int32_t protocol, int32_t network, int32_t network6)
{
    // Port 0 shows "any"; any other port is turned back from network order.
    if (port == 0)
        tp_cell(tp, "any");
    else
        tp_int(tp, ntohs(port));
    tp_cell(tp, protocol_name(protocol));
    tp_int(tp, network);
    tp_int(tp, network6);
}
