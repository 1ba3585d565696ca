// The session table's commands and show items (session_commands.cpp).
#pragma once

#include <cstdio>

int cmd_rms(int argc, char **argv, FILE *out);
int cmd_rmsession(int argc, char **argv, FILE *out);
int cmd_rmt(int argc, char **argv, FILE *out);
int cmd_sessiondump(int argc, char **argv, FILE *out);
int cmd_sessionload(int argc, char **argv, FILE *out);
int cmd_stfill(int argc, char **argv, FILE *out);
int show_maxbucket(int argc, char **argv, FILE *out);
int show_nous(int argc, char **argv, FILE *out);
int show_sessions(int argc, char **argv, FILE *out);
int show_sessions_json(int argc, char **argv, FILE *out);
int show_sizes(int argc, char **argv, FILE *out);
int show_stinfo(int argc, char **argv, FILE *out);
int show_stinfo_json(int argc, char **argv, FILE *out);
