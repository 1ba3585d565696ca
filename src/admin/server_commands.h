// The `server` command family (settings of a virtual service while it is
// unregistered, the server block, `show servers`, `show server <n>`) and
// the small value parsers that the server and target commands share.
//
// The handlers cmd_server, show_servers and show_server are declared in
// admin/command_table.h and admin/show.h; the block writer
// write_server_block in admin/config_files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/object_types.h"

// The switch words of `snat`, `proxy` and the like: disable, off, enable,
// on (0, 0, 1, 1), in matching order; `none` alone (0); `default` alone (0).
extern const KEYWORD_CODE off_on_keywords[4];
extern const KEYWORD_CODE none_keyword[1];
extern const KEYWORD_CODE default_keyword[1];

// `protocol` values in matching order, and their names by code.
extern const KEYWORD_CODE protocol_keywords[4];
const char *protocol_name(int32_t code);  // "any", "tcp", "udp", "sctp"

// The code of the first keyword of `table` that `word` abbreviates
// (keyword_match), or -1 when none does. Codes in the tables are >= 0.
int32_t keyword_code(const char *word, const KEYWORD_CODE *table, int count);

// An object number word, read by parse_number: the number, or 0 when the
// word is not wholly a number or does not fit an int, so that callers
// report it as out of range. index_number reads the len characters at
// text (an item of a list).
int parse_index(const char *word);
int index_number(const char *text, size_t len);

// A port: the len characters at text wholly a number (parse_number, no
// sign), taken modulo 65536. False for anything else.
bool port_number(const char *text, size_t len, uint16_t *port);

// Writes a target list "1,2,(3),[4]": "%d" for an operational target,
// "(%d)" for an enabled one that is not operational, "[%d]" for one that
// is not enabled.
void format_target_list(char *out, size_t size, const int32_t *list, int count);
