// The table printer used by the show commands.
#include "command/tp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "command/json.h"
#include "command/log.h"
#include "command/process.h"

TP *tp_new(FILE *out)
{
    // calloc gives row 0, column 0, zero widths, null cells and null keys, which means table
    // output; the cell arrays make TP too large for the stack.
    TP *tp = static_cast<TP *>(calloc(1, sizeof(TP)));
    if (tp == nullptr) {
        log_message(0, "cannot malloc() TP");
        // Callers never see null: running out of memory ends the process.
        daemon_exit(EXIT_OSERR);
    }
    tp->out = out;
    return tp;
}

void tp_free(TP *tp)
{
    if (tp == nullptr)
        return;
    // Empty slots are null, and free of null does nothing.
    for (int r = 0; r < TP_MAXROW; r++)
        for (int c = 0; c < TP_MAXCOL; c++)
            free(tp->cell[r][c]);
    free(tp);
}

void tp_cell(TP *tp, const char *text)
{
    // A full row has its column one past the last; only a cell beyond it is
    // an overflow, which replaces the last cell, so a table that uses all
    // 16 columns prints without a warning.
    if (tp->col >= TP_MAXCOL) {
        log_message(4, "current_col exeeded TP_MAXCOL, please contact support");
        tp->col = TP_MAXCOL - 1;
    }
    // Only in the header row is "#" a marker: "#Port" prints as "Port", and the width counts four
    // characters.
    if (text[0] == '#' && tp->row == 0) {
        text++;
        tp->right[tp->col] = true;
    }
    char *&slot = tp->cell[tp->row][tp->col];
    // A cell written again, as after the overflow clamp above, gives up its old text first.
    free(slot);
    slot = strdup(text);
    tp->kind[tp->row][tp->col] = TP_TEXT;
    int len = (int)strlen(text);
    if (len > tp->width[tp->col])
        tp->width[tp->col] = len;
    tp->col++;
}

void tp_int(TP *tp, int value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    tp_cell(tp, buf);
    // tp_cell has already moved col on, so col - 1 is the cell just written; this replaces its
    // TP_TEXT kind.
    tp->kind[tp->row][tp->col - 1] = TP_NUMBER;
}

void tp_uint(TP *tp, unsigned value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u", value);
    tp_cell(tp, buf);
    tp->kind[tp->row][tp->col - 1] = TP_NUMBER;
}

void tp_ipv4(TP *tp, const uint8_t addr[4])
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", addr[0], addr[1], addr[2], addr[3]);
    tp_cell(tp, buf);
}

void tp_ipv6(TP *tp, const uint8_t addr[16])
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    tp_cell(tp, buf);
}

void tp_none(TP *tp)
{
    tp_cell(tp, "-");
    tp->kind[tp->row][tp->col - 1] = TP_NONE;
}

void tp_json(TP *tp, const char *const *keys)
{
    // Only the pointer is kept, so the key array must live until tp_print and have an entry for
    // each header column.
    tp->keys = keys;
}

// The rows after the header as an array of objects; a column without a
// header cell has no key and is left out, as the table leaves it out.
static void tp_print_json(TP *tp)
{
    JSONW jw;
    jw_init(&jw, tp->out);
    jw_array(&jw);
    // Row 0 is the header; the current row, which no tp_newrow has ended, is left out.
    for (int r = 1; r < tp->row; r++) {
        jw_object(&jw);
        // The first column with no header cell or no cell in this row ends the object, so columns
        // after a gap are lost as well.
        for (int c = 0; c < TP_MAXCOL && tp->cell[0][c] != nullptr && tp->cell[r][c] != nullptr; c++) {
            jw_key(&jw, tp->keys[c]);
            if (tp->kind[r][c] == TP_NUMBER)
                jw_int(&jw, atoll(tp->cell[r][c]));
            else if (tp->kind[r][c] == TP_NONE)
                jw_null(&jw);
            else
                jw_string(&jw, tp->cell[r][c]);
        }
        jw_end_object(&jw);
    }
    jw_end_array(&jw);
}

void tp_newrow(TP *tp)
{
    tp->col = 0;
    // At row 1999 the index stays while col goes back to 0, so later cells overwrite row 1999,
    // which tp_print never prints.
    if (tp->row + 1 >= TP_MAXROW) {
        log_message(4, "current_row exeeded TP_MAXROW, please contact support");
        return;
    }
    tp->row++;
}

void tp_print(TP *tp)
{
    if (tp->keys != nullptr) {
        tp_print_json(tp);
        return;
    }
    // Callers end every row with tp_newrow, the last one too, or it is not printed.
    for (int r = 0; r < tp->row; r++) {
        fputs("  ", tp->out);
        // Each cell is padded to its column's width and then one blank.
        for (int c = 0; c < TP_MAXCOL && tp->cell[r][c] != nullptr; c++) {
            if (tp->right[c])
                fprintf(tp->out, "%*s ", tp->width[c], tp->cell[r][c]);
            else
                fprintf(tp->out, "%-*s ", tp->width[c], tp->cell[r][c]);
        }
        fputc('\n', tp->out);
        if (r == 0) {
            fputs("  ", tp->out);
            for (int c = 0; c < TP_MAXCOL && tp->cell[0][c] != nullptr; c++) {
                // A column whose texts are all empty gets a blank in place of dashes.
                if (tp->width[c] == 0)
                    fputc(' ', tp->out);
                for (int i = 0; i < tp->width[c]; i++)
                    fputc('-', tp->out);
                fputc(' ', tp->out);
            }
            fputc('\n', tp->out);
        }
    }
}
