// The `inject` command (inject.cpp).
#pragma once

#include <cstdio>

int cmd_inject(int argc, char **argv, FILE *out);
