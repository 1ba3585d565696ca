// Commands whose subsystem this release does not build (unbuilt.cpp).
#pragma once

#include <cstdio>

int cmd_snapshot(int argc, char **argv, FILE *out);
int cmd_snapshot_full(int argc, char **argv, FILE *out);
