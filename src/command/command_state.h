// The command subsystem's state in one record: the interpreter's lock and
// word cursor, the daemon log's rings, the process services' hook and
// suffix, and the control client's session.
//
// The subsystem's named tables stay records of their own beside it: the
// interpreter's `interp`, `cmdhash` and `errbuf`, the process record `dmn`
// and the uptime word. Per-thread values (the command threads' read
// buffers, the log listings' copies) stay thread_local in their files.
#pragma once

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <termios.h>

#include "command/control.h"
#include "command/line_editor.h"
#include "command/log.h"
#include "command/process.h"

constexpr int CLIENT_READ_SIZE = 32767;    // bytes per read of the output pipe
constexpr int CLIENT_LINE_SIZE = 32767;    // longest input line sent at once

// The interpreter's own state beside `interp`.
struct INTERPSTATE {
    pthread_mutex_t cmd_lock;  // the command lock, recursive; set up by interpreter_init
    char *token_pos;           // next_word's saved position; under the command lock
};

// The daemon log: the recent ring, the start-up log and the line being
// formed, all under `lock` (ring_index is atomic besides, so a reader
// outside the lock sees a whole value).
struct LOGSTATE {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards every member below
    char line_buffer[LOG_LINE_SIZE];                   // the level digit and message of the entry being written
    char recent_ring[LOG_RING_SIZE][LOG_ENTRY_SIZE];   // the last 40 entries, `show log`
    std::atomic<int> ring_index;                       // slot of the next entry, also the oldest one
    char startup_log[LOG_RING_SIZE][LOG_ENTRY_SIZE];   // the first 40 entries, `show startuplog`
    int startup_count;                                 // entries in startup_log
    int no_syslog;                                     // 1: nothing goes to the system log (log_without_syslog)
};

// The connection to the system log (log.cpp): a datagram socket connected
// to /dev/log (under KVN_ROOT), written without waiting. Opened with the
// first message after log_open_system, again after the reader went away.
struct SYSLOGSTATE {
    pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;  // guards opening and closing fd
    std::atomic<int> fd{-1};                                // the connected socket; -1: none
    char ident[32];                                         // the program's name in each line; "" until opened
    std::atomic<uint64_t> dropped{0};                       // lines the system log had no room for, or no reader
};

// The process services' state beside `dmn`.
struct PROCESSSTATE {
    TERMINATION_HOOK termination_hook;  // run by daemon_exit; set once at start-up
    char suffix[8];                     // instance_suffix's answer: the instance number, "" for 0
};

// The phases of a client session.
enum CLIENTPHASE {
    PHASE_BEGIN,    // dropping what is in the pipe until the begin answer
    PHASE_SESSION,  // the session's own output
    PHASE_TAIL,     // reading the numbers of the end answer
    PHASE_ENDED,    // the end answer arrived
};

// A byte sequence the client waits for in the daemon's output, matched
// across reads. It starts with the only zero byte it holds, so a failed
// match can only start again at a zero byte.
struct MARKER {
    char text[CHANNEL_RECORD_SIZE + 2];  // zero byte, record text
    int len;                             // bytes in text
    int matched;                         // bytes of text seen so far
};

// The one client session of a `kvn control|ctl|...|reload` process.
struct CLIENT {
    int in_fd;                 // input pipe (to the daemon), read-write
    int out_fd;                // output pipe (from the daemon), non-blocking
    int interactive;           // terminal and no preset line
    int preset;                // a preset line (`kvn reload`)
    int tty_saved;             // saved_tty holds the settings to restore
    struct termios saved_tty;  // terminal settings before character mode
    char token[40];            // this session's token: pid and start time
    CLIENTPHASE phase;
    MARKER begin;              // the begin answer, zero byte to newline
    MARKER end;                // the end answer up to its numbers
    char tail[24];             // the end answer's numbers
    int tail_len;
    int failed;                // failed commands, from the end answer
    int lost;                  // the daemon dropped output of this session
};

// Non-interactive input: standard input is read in blocks and sent line by
// line. Its own buffer rather than stdio, so that lines already read are
// never left waiting behind a select on the descriptor.
struct LINEINPUT {
    char buf[CLIENT_LINE_SIZE + 1];  // bytes read and not yet sent
    int used;                        // bytes in buf
    int eof;                         // standard input has ended
};

// The control client, all of it written by the client's one thread (the
// two flags by its signal handlers too).
struct CONTROLSTATE {
    CLIENT client;                           // the session
    LINEEDITOR editor;                       // the interactive line editor
    LINEINPUT input;                         // non-interactive standard input
    volatile sig_atomic_t got_interrupt;     // SIGINT arrived
    volatile sig_atomic_t got_timeout;       // SIGALRM (interactive timeout) arrived
    char out_buffer[CLIENT_READ_SIZE + 1];   // one read of the output pipe
    char clean[CLIENT_LINE_SIZE + 2];        // send_line's line without its zero bytes
    // The signal mask inside the waits. SIGINT and SIGALRM are blocked
    // everywhere else, so that a signal arriving between two waits is taken
    // by the next wait instead of being lost before it.
    sigset_t wait_mask;
};

struct COMMANDSTATE {
    INTERPSTATE interpreter;  // interpreter.cpp
    LOGSTATE log;             // log.cpp
    SYSLOGSTATE syslog;       // log.cpp
    PROCESSSTATE process;     // process.cpp
    CONTROLSTATE control;     // control.cpp, client side
};

extern COMMANDSTATE command_state;

// Back to the start values: empty log rings, no saved word position, no
// termination hook, a fresh client session. Kept: the command lock and the
// log lock (other threads may hold them), and the client's line editor
// (32 MB of history that client_main empties with le_init before use).
void command_state_reset();
