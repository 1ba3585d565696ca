// Configuration files: the three files of an instance, loading them at
// start-up and in the two passes of `reload`, saving them, and the two
// writers (whole configuration, node-specific private data) that `save`,
// `show conf` and `show private` share.
//
// A configuration file is nothing but command lines; loading runs each of
// them through the interpreter. The writers produce the same language in
// an order that loads back to the same state.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "config/object_types.h"

inline constexpr char CONF_GLOBAL[] = "/etc/kvn.global";
inline constexpr char CONF_PRIVATE[] = "/etc/kvn%s.private";
inline constexpr char CONF_MAIN[] = "/etc/kvn%s.conf";

// The module chain every start-up begins with, before any file is read.
inline constexpr char DEFAULT_MODULES_LINE[] = "modules vrrp,arp,ping,hc,master,slb,tnat,nat,rt";

constexpr int REMARK_SIZE = 64;      // 63 characters and the terminator
// The longest line of a configuration file, line end not counted; a
// longer line is refused as a whole.
constexpr int CONF_LINE_MAX = 1022;

// What a finding of the configuration check is about: the offline check
// names it with the line where that object first appears in the files.
enum CHECKOBJ {
    CHECKOBJ_NONE = 0,
    CHECKOBJ_SERVER,
    CHECKOBJ_TARGET,
    CHECKOBJ_NETWORK,
    CHECKOBJ_LGRP,  // the location groups as a whole (number 0)
};

// A line of the files the offline check reads.
struct FILELINE {
    int32_t file;  // CHECKFILE_*; CHECKFILE_NONE: not seen in any file
    int32_t line;  // 1 for the first line of that file
};
enum CHECKFILE {
    CHECKFILE_NONE = 0,
    CHECKFILE_GLOBAL,
    CHECKFILE_PRIVATE,
    CHECKFILE_MAIN,
    CHECKFILE_COUNT,
};

// The offline check in progress (`kvn -t`): where its findings go, the
// file and line being run, and where each object first appeared.
struct CHECKRUN {
    FILE *out;                                 // the findings; null outside the offline check
    const char *main_file;                     // the file checked in place of the instance's, or null
    char shown[CHECKFILE_COUNT][PATH_MAX];     // each file's name as printed
    FILELINE at;                               // the line being run; file NONE after the files
    int findings;                              // findings printed so far
    CHECKOBJ about_kind;                       // the object the report being made is about
    int about;                                 // its number
    FILELINE server[MAXSERVER + 1];            // first line naming each server
    FILELINE target[MAXTARGET + 1];
    FILELINE network[MAXNETWORK + 1];
    FILELINE lgrp;                             // first `lgrp` line
};

// State of the configuration files beside the interpreter's load flags
// (interp.loading, interp.reload_pass, interp.config_line, interp.config_error).
struct CONFFILES {
    char remark[REMARK_SIZE];  // `remark` text, written back by the configuration writer
    int remark_set;            // 1 while a remark is stored
    FILE *reload_out;          // output of the session running `reload`; null outside a reload
    const char *lineformat;    // format of every line's first word: LINEFMT_FILE or LINEFMT_SCREEN;
                               // set by save (file) and the show items (screen), kept until changed
    // Node-specific values given by an earlier line of the load in
    // progress (normally the private file's): a later line of the same
    // load keeps them. Cleared when a load starts.
    int32_t given_real[MAXNETWORK + 1];   // network n's real address
    int32_t given_real6[MAXNETWORK + 1];  // network n's real6 address
    int32_t given_priority;               // the VRRP priority
    CHECKRUN check;                       // the offline check (check_configuration_files)
};

// The record is admin_state.files (admin/admin_state.h).

// Who hears of a reload beside the session that typed it: begun when a
// reload starts (before the file is looked at), ended with null when it
// applied the files, or with the reason it failed or was refused. Filled in
// by the floor above at start-up (daemon/startup.cpp); null entries are
// skipped.
struct RELOADHOOKS {
    void (*begun)();
    void (*ended)(const char *failure);
};
extern RELOADHOOKS reload_hooks;

// Returns remark, reload output, line format and the given values to their
// start values (tests start from a clean state with it).
void config_files_reset();

// Loads the global, private and configuration files in this order; 1 when
// they were processed to the end, 0 when a reload pass stopped at a
// failing line (its message is on conffiles.reload_out).
int load_config();

// The offline check: loads the global, private and configuration files as
// a start-up would (main_file, when not null, in place of the instance's
// configuration file), but as a dry run into this process's own tables,
// then runs the configuration check. Every message of a line, and every
// finding of the check, is printed on out as "<file> line <n>: <message>"
// (an object's finding with the line where the object first appears; a
// file that cannot be read as "<file>: <message>"). A missing global or
// private file is no finding; a missing configuration file is. Returns the
// number of findings. The process must not be a daemon: its tables stay
// loaded and the interpreter stays in the dry run.
int check_configuration_files(const char *main_file, FILE *out);
// The configuration check says which object its next report is about
// (CHECKOBJ_NONE: none); only the offline check uses it.
void check_report_about(CHECKOBJ kind, int n);

// Writes the whole configuration, or the private data, in the current line
// format. Used by save and by the show items.
void write_configuration(FILE *out);
void write_private(FILE *out);

// Saves the configuration file (1) or the private file (0) atomically: a
// temporary file in the same directory is written, flushed to disk and
// renamed over the old one (by admin_state.save_rename), so a crash or a
// full disk never leaves a truncated configuration behind. Returns 0 and
// sets errno on failure; the old file is then untouched.
int save_file(const char *pattern, void (*writer)(FILE *));

// The entry and enabled counts of the server and target registries, which
// choose singular or plural in the written `register`/`enable` lines.
// Until the registries are merged in, this counts the keys the registered
// objects occupy from the records; it then reads the registry counts.
enum REGKIND {
    REGKIND_SERVER = 0,
    REGKIND_TARGET = 1,
};
void registry_counts(REGKIND kind, int *entries, int *enabled);

// Block writers of the object kinds whose commands live here.
void write_interface_block(FILE *out, const char *fmt, int n);  // interface_commands.cpp
void write_vrrp_block(FILE *out, const char *fmt);              // vrrp_commands.cpp
void write_network_block(FILE *out, const char *fmt, int n);    // network_commands.cpp
void write_gateway_block(FILE *out, const char *fmt);           // gateway_commands.cpp
void write_server_block(FILE *out, const char *fmt, int n);     // server_commands.cpp
void write_target_block(FILE *out, const char *fmt, int n);     // target_commands.cpp
