// The two CSV formats of the location database.
//
// IPv4, one area per line, every field in double quotes:
//   "first","last","registry","assigned","CC","CCC","country name"   (7 columns)
//   "first","last","CC","CCC","country name"                         (5 columns)
//   "first","last","CC"                                              (5-column form, short)
// first and last are the addresses as numbers. Lines starting with '#'
// and empty lines are skipped; any other line that does not start with a
// double quote cancels the load.
//
// IPv6, one area per line, unquoted:
//   first-last,CC,registry,assigned
// Lines starting with '#' and empty lines are skipped, and so are areas of
// the country code ZZ (unassigned).
#pragma once

#include <cstdio>

#include "ipdb/ipdb.h"

// Reads an IPv4 file into the draft d: a new IPv4 area table, sorted, and
// the locations of its codes registered. Returns the number of entries,
// with the counts of 5- and 7-column lines; -1 (the reason logged) when
// the file cannot be read to its end, leaving d's IPv4 table as it was
// but its locations possibly extended: a draft whose load failed is for
// discarding.
int ipdb_read4(FILE *f, IPDBVIEW *d, int *lines5, int *lines7);
// The same for an IPv6 file, with the count of valid lines.
int ipdb_read6(FILE *f, IPDBVIEW *d, int *lines6);
