// The show dispatcher and its items (show_items[] in show.cpp). Each item
// is produced by its own subsystem and declared in that subsystem's
// header; this one declares the items of the admin floor. An item with a
// JSON form has a second handler, written by the same function as its
// text and run for the show line that ends in the word `json`.
#pragma once

#include <cstdio>

using SHOWHANDLER = int (*)(int argc, char **argv, FILE *out);

// The args of an item that `help show` leaves out.
constexpr const char *UNLISTED = nullptr;

struct SHOWITEM {
    const char *name;     // item word, matched by abbreviation in table order
    int argc;             // word count of the show line, 0 for any
    SHOWHANDLER handler;  // argv[0] is "show", argv[1] the item word
    const char *help;     // help text of `show ?` and `help show`
    const char *args = "";  // arguments after the item word in `help show`, or UNLISTED
    SHOWHANDLER json = nullptr;  // the JSON form, for a show line whose last word is `json`
};

extern const SHOWITEM show_items[];
extern const int show_item_count;

// The reply of an item whose subsystem is not built into this release.
int show_not_available(int argc, char **argv, FILE *out);

int show_break(int argc, char **argv, FILE *out);
int show_conf(int argc, char **argv, FILE *out);
int show_gateway(int argc, char **argv, FILE *out);
int show_instance(int argc, char **argv, FILE *out);
int show_networks(int argc, char **argv, FILE *out);
int show_network(int argc, char **argv, FILE *out);
int show_private(int argc, char **argv, FILE *out);
int show_servers(int argc, char **argv, FILE *out);
int show_servers_json(int argc, char **argv, FILE *out);
int show_server(int argc, char **argv, FILE *out);
int show_targets(int argc, char **argv, FILE *out);
int show_targets_json(int argc, char **argv, FILE *out);
int show_target(int argc, char **argv, FILE *out);
int show_target_json(int argc, char **argv, FILE *out);
int show_uptime(int argc, char **argv, FILE *out);
int show_version(int argc, char **argv, FILE *out);
int show_vrrp(int argc, char **argv, FILE *out);
int show_vrrp_json(int argc, char **argv, FILE *out);
