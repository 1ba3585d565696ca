// The `show metrics` item (metrics.cpp).
#pragma once

#include <cstdio>

int show_metrics(int argc, char **argv, FILE *out);
