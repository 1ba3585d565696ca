// Location groups A to Z: sets of locations of the location database,
// defined by a short text, that restrict a server's targets by where the
// client comes from.
//
// A definition is a list of items separated by commas, applied left to
// right to a membership that starts empty:
//   *        every location and the not-found pseudo location
//   -        the pseudo location (clients in no area)
//   XY       the location with country code XY (upper case or digits)
//   B        every member of group B
//   !*  !-  !XY  !B   the same items taken away
// A group that names a group not solved yet is itself unsolved; solving
// repeats the parses until no more groups can be solved, so a definition
// may name groups defined after it.
#pragma once

#include <cstdio>

#include "ipdb/ipdb.h"

// Parses group g's definition in view v into its membership, from an
// empty one. Returns 1 when the whole text parsed, with g's solved flag 1
// unless it names a group not solved yet; 0 on an error (logged), with
// the flag 0.
int lgrp_parse(IPDBVIEW *v, int g);
// Solves every defined group of v: -1 when a definition fails to parse,
// else the number of groups left unsolved.
int lgrp_solve(IPDBVIEW *v);
// Solves the groups of the running database (configuration check);
// the result as lgrp_solve.
int lgrp_resolve();

// Whether location l (an index 0..511, or below 0 for "no location") is a
// member of target t's location group. True when the target has no group
// or l is below 0; an index above 511 or a group letter outside A..Z is
// logged as invalid and counts as a member. Reads the view of the calling
// thread's read section.
bool lgrp_member(int l, int t);

// The group lines of a saved configuration.
void write_lgrp(FILE *out, const char *fmt);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int cmd_lgrp(int argc, char **argv, FILE *out);
int cmd_no_lgrp(int argc, char **argv, FILE *out);
int show_lgrp(int argc, char **argv, FILE *out);
