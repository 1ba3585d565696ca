// The command table of the whole daemon and the admin floor's handlers.
//
// Every command of the language is one row of commands[] in
// command_table.cpp, in registration order: within one first letter the
// most recently registered entry is found first, so the row order decides
// what an abbreviation means. Handlers live with their subsystem, and each
// floor declares its own in its own headers; this header declares the
// handlers of the admin floor.
#pragma once

#include <cstdio>

#include "command/interpreter.h"

//
// The rows also carry the command list of `help`: one row of each name has
// its line (form and meaning), and `help` prints those rows in table order.
// A row with neither handler nor revert only holds a line of that list (the
// `no` prefix, which the interpreter reads itself) and is not registered.
struct COMMAND {
    const char *name;     // command word
    int argc;             // word count including the command word
    CMDHANDLER handler;   // null: the row exists only for its `no` form
    CMDHANDLER revert;    // `no` form, null when not revertable
    int flags = 0;        // CMD_FULL_WORD: reached only by its full name
    const char *form = nullptr;  // argument form in the command list, null: not listed on this row
    const char *help = nullptr;  // one-line meaning, with form
};

extern const COMMAND commands[];
extern const int command_count;

// Registers every row into cmdhash (start-up, and tests).
void register_commands();
// True when the command must be typed in full: every row of the name that
// runs a command (not only a `no` form) is CMD_FULL_WORD.
bool command_full_word(const char *name);

// Help texts of the topics (`help <topic>`).
struct HELPLINE {
    const char *form;     // argument form
    const char *meaning;  // one-line meaning
};
int cmd_help(int argc, char **argv, FILE *out);
// One line of a help list ("  <form padded> <meaning><note>"), and a table
// of them.
void print_help_line(FILE *out, const char *form, const char *meaning, const char *note);
void print_help_lines(FILE *out, const HELPLINE *lines, int count);

// Built-in commands of the interpreter.
int cmd_bitwise_memcmp(int argc, char **argv, FILE *out);
int cmd_clisync(int argc, char **argv, FILE *out);
int cmd_coredump(int argc, char **argv, FILE *out);
int cmd_exit(int argc, char **argv, FILE *out);
int cmd_hostname(int argc, char **argv, FILE *out);
int cmd_no_hostname(int argc, char **argv, FILE *out);
int cmd_log(int argc, char **argv, FILE *out);
int cmd_stop(int argc, char **argv, FILE *out);
int cmd_close_block(int argc, char **argv, FILE *out);

// Object lifecycle (admin/lifecycle.cpp).
int cmd_register(int argc, char **argv, FILE *out);
int cmd_unregister(int argc, char **argv, FILE *out);
int cmd_enable(int argc, char **argv, FILE *out);
int cmd_disable(int argc, char **argv, FILE *out);
int cmd_commit(int argc, char **argv, FILE *out);
int cmd_edit(int argc, char **argv, FILE *out);
int cmd_purge(int argc, char **argv, FILE *out);
int cmd_softdisable(int argc, char **argv, FILE *out);

// Network, interface, gateway and VRRP settings (admin/network_commands.cpp, interface_commands.cpp,
// gateway_commands.cpp, vrrp_commands.cpp).
int cmd_network(int argc, char **argv, FILE *out);
int cmd_interface(int argc, char **argv, FILE *out);
int cmd_gateway(int argc, char **argv, FILE *out);
int cmd_no_gateway(int argc, char **argv, FILE *out);
int cmd_vrrp(int argc, char **argv, FILE *out);
int cmd_no_vrrp(int argc, char **argv, FILE *out);
// Their help topics.
void help_topic_network(FILE *out);
void help_topic_interface(FILE *out);
void help_topic_gateway(FILE *out);
void help_topic_vrrp(FILE *out);

// Servers and targets (admin/server_commands.cpp, admin/target_commands.cpp).
int cmd_server(int argc, char **argv, FILE *out);
int cmd_target(int argc, char **argv, FILE *out);

// Configuration files and check (admin/config_files.cpp, admin/check.cpp).
int cmd_reload(int argc, char **argv, FILE *out);
int cmd_remark(int argc, char **argv, FILE *out);
int cmd_no_remark(int argc, char **argv, FILE *out);
int cmd_save(int argc, char **argv, FILE *out);
int cmd_check(int argc, char **argv, FILE *out);

// Show (admin/show.cpp).
int cmd_show(int argc, char **argv, FILE *out);
int cmd_show4(int argc, char **argv, FILE *out);
// The topic of `help show`: the listed items of show_items.
void help_topic_show(FILE *out);
