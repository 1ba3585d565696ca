// The location database's commands, show items and configuration lines (ipdb_commands.cpp).
#pragma once

#include <cstdio>

// Handlers of the location database commands and show items, each given its words and an output
// stream, and the writer of the database's saved configuration lines.
int cmd_clear(int argc, char **argv, FILE *out);
int cmd_ipdb(int argc, char **argv, FILE *out);
int cmd_ipdb6(int argc, char **argv, FILE *out);
int cmd_locate(int argc, char **argv, FILE *out);
// Forgets both files and empties both tables, not only the IPv4 one.
int cmd_no_ipdb(int argc, char **argv, FILE *out);
int cmd_no_ipdb6(int argc, char **argv, FILE *out);
int show_ipdb(int argc, char **argv, FILE *out);
int show_locations(int argc, char **argv, FILE *out);
void write_ipdb(FILE *out, const char *fmt);
