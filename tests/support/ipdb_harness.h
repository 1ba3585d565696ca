// The harness shared by the location database fuzz target and the replay
// of its seed corpus. The first byte of an input chooses what the rest is:
//   '4'  an IPv4 CSV file, read by the IPv4 loader
//   '6'  an IPv6 CSV file, read by the IPv6 loader
//   else group definitions, one per line: a letter and the definition
//        text after one blank ("A DE,FR"), parsed over a fixed set of
//        locations and then solved
// A file that loads is published and looked up; a definition's group is
// parsed as `lgrp` parses it.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one input. Returns false when the outcome breaks an invariant of
// the tables (an unsorted area table, a location reference out of range,
// unsorted or duplicate location codes, a solving result out of range).
bool ipdb_harness_run(const uint8_t *data, size_t size);
