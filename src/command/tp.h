// The table printer: collects cells of up to 16 columns and 2000 rows and
// prints them aligned, with a dashed rule under the header row. A header
// cell beginning with "#" makes its column right-aligned. Given keys
// (tp_json), it prints the same rows as a JSON array instead, one object
// per row after the header.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int TP_MAXCOL = 16;
constexpr int TP_MAXROW = 2000;

// What a cell holds, for the JSON form: text is a string, a number a
// number, none (printed "-") null.
enum TPKIND : uint8_t { TP_TEXT, TP_NUMBER, TP_NONE };

struct TP {
    FILE *out;                          // stream tp_print writes to
    int row;                            // current row, from 0
    int col;                            // current column, from 0; TP_MAXCOL once a row is full
    int width[TP_MAXCOL];               // longest cell of each column
    bool right[TP_MAXCOL];              // right-aligned column
    char *cell[TP_MAXROW][TP_MAXCOL];   // owned cell texts, null when empty
    uint8_t kind[TP_MAXROW][TP_MAXCOL]; // TPKIND of each cell
    const char *const *keys;            // JSON member name of each header column; null for the table
};

TP *tp_new(FILE *out);
void tp_free(TP *tp);
void tp_cell(TP *tp, const char *text);
void tp_int(TP *tp, int value);
void tp_uint(TP *tp, unsigned value);
void tp_ipv4(TP *tp, const uint8_t addr[4]);
void tp_ipv6(TP *tp, const uint8_t addr[16]);
// A cell with no value: "-" in the table, null in JSON.
void tp_none(TP *tp);
// Makes tp_print write JSON: keys names the header row's columns, one each.
void tp_json(TP *tp, const char *const *keys);
void tp_newrow(TP *tp);
// Prints the finished rows: row 0 up to the row before the current one;
// in JSON the rows after row 0, whose cells name no member.
void tp_print(TP *tp);
