// The SNMP bridge over its pipes: the real `kvn -g`/`-n`/`-s` client and
// the persistent `kvn -p` against the daemon's SNMP thread in this
// process, with an instance made to look running (a child holding the
// lock file, named by the pid file). The pipes' modes and group, and
// `set snmpgroup`; a request that is too long or malformed does not end
// the thread; an answer left by a client that went away is not taken by
// the next; a daemon that never answers does not hold the client; pipes
// that are missing and instances that do not run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "command/process.h"
#include "config/parameters.h"
#include "snmp/snmp.h"
#include "snmp/snmp_state.h"
#include "support/support.h"

namespace {

struct RESULT {
    int rc;
    std::string out, err;
};

// Runs kvn with these arguments and this standard input under the current
// KVN_ROOT (dir); waits up to ten seconds for it.
RESULT run_kvn(const std::vector<std::string> &args, const std::string &dir, const std::string &input = "")
{
    std::string in = dir + "/client.in", out = dir + "/client.out", err = dir + "/client.err";
    write_file(in, input);
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        exec_kvn(args);
    }
    RESULT r;
    r.rc = wait_exit(pid, 10000);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// An instance 0 that looks running: a child holds the lock file and the
// pid file names it.
struct RunningInstance {
    char locked = 0;
    HoldingChild holder;
    explicit RunningInstance(const std::string &dir)
        : holder(hold_lock, (dir + "/var/run/kvn.lock").c_str(), &locked, 1)
    {
        write_file(dir + "/var/run/kvn.pid", std::to_string(holder.pid) + "\n");
    }
};

class SnmpPipes : public ::testing::Test {
  protected:
    static TempRoot *root;
    static RunningInstance *instance;
    static std::string dir;

    // One daemon side for the whole suite: its pipes and its thread live
    // as long as the process.
    static void SetUpTestSuite()
    {
        root = new TempRoot;
        dir = root->path;
        instance = new RunningInstance(dir);
        kvn_test_reset();
        mode_t old = umask(077);   // the modes must not depend on it
        snmp_init();
        umask(old);
        std::thread(snmp_thread, nullptr).detach();
    }
    void SetUp() override { ASSERT_EQ(instance->locked, 'y'); }
    static std::string pipe_path(const char *name) { return root->file(std::string("/var/run/kvn.snmp") + name); }
};
TempRoot *SnmpPipes::root = nullptr;
RunningInstance *SnmpPipes::instance = nullptr;
std::string SnmpPipes::dir;

// The group of a pipe, or -1.
long group_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_gid : -1;
}

TEST_F(SnmpPipes, ModesAndGroupHoldWhateverTheUmask)
{
    struct stat st;
    ASSERT_EQ(stat(pipe_path(".in").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(pipe_path(".out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The default group: Debian-snmp where it exists, else this process's.
    struct group *g = getgrnam("Debian-snmp");
    gid_t want = g != nullptr ? g->gr_gid : getegid();
    if (geteuid() != 0 && want != getegid())
        GTEST_SKIP() << "not root: the pipes cannot be given to group " << want;
    EXPECT_EQ(group_of(pipe_path(".in")), (long)want);
    EXPECT_EQ(group_of(pipe_path(".out")), (long)want);
}

// `set snmpgroup` gives both pipes to the group at once; an unknown group
// changes nothing; `default` gives them back.
TEST_F(SnmpPipes, SetSnmpgroupRegroupsThePipes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the pipes cannot be given to another group";
    long before = group_of(pipe_path(".in"));
    const char *other = nullptr;
    gid_t gid = 0;
    for (const char *name : {"daemon", "nogroup", "adm", "bin", "sys", "root"}) {
        struct group *g = getgrnam(name);
        if (g != nullptr && (long)g->gr_gid != before) {
            other = name;
            gid = g->gr_gid;
            break;
        }
    }
    if (other == nullptr)
        GTEST_SKIP() << "no second group on this host";
    EXPECT_EQ(run_output(std::string("set snmpgroup ") + other), "");
    EXPECT_EQ(group_of(pipe_path(".in")), (long)gid);
    EXPECT_EQ(group_of(pipe_path(".out")), (long)gid);
    EXPECT_NE(run_output("set snmpgroup kvn-no-such-group").find("group kvn-no-such-group unknown"),
              std::string::npos);
    EXPECT_EQ(group_of(pipe_path(".in")), (long)gid);
    EXPECT_EQ(run_output("set snmpgroup default"), "");
    EXPECT_EQ(group_of(pipe_path(".in")), before);
    EXPECT_EQ(group_of(pipe_path(".out")), before);
    struct stat st;
    ASSERT_EQ(stat(pipe_path(".in").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(SnmpPipes, GetAndGetNext)
{
    set_uptime(7);
    RESULT r = run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, ".1.3.6.1.4.1.32473.1.6\ntimeticks\n700\n");
    r = run_kvn({"-n", ".1.3.6.1.4.1.32473.1.25"}, dir);
    EXPECT_EQ(r.out, ".1.3.6.1.4.1.32473.1.26\ninteger\n0\n");
    r = run_kvn({"-n", ".1.3.6.1.4.1.32473.1.26"}, dir);
    EXPECT_EQ(r.out.rfind(".1.3.6.1.4.1.32473.1.40.1.1\ninteger\n1\n", 0), 0u) << r.out;
    // The end of instance 0's tree goes on in the multi-instance tree of
    // the first running instance: 0 itself.
    const std::string last_param = ".80.5." + std::to_string(P_COUNT);
    r = run_kvn({"-n", ".1.3.6.1.4.1.32473.1" + last_param}, dir);
    char release[32];
    snprintf(release, sizeof release, "%d.%03d\n", dmn.release_major, dmn.release_minor);   // this process answers
    EXPECT_EQ(r.out, std::string(".1.3.6.1.4.1.32473.2.0.1\nstring\n") + release);
    // Nothing after the last instance's last object.
    r = run_kvn({"-n", ".1.3.6.1.4.1.32473.2.0" + last_param}, dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // No such object: no output.
    r = run_kvn({"-g", ".1.3.6.1.4.1.32473.1.70.1.1"}, dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // With -d the exchange is shown on standard error.
    r = run_kvn({"-d", "-g", ".1.3.6.1.4.1.32473.1.6.0"}, dir);
    const std::string answer = ".1.3.6.1.4.1.32473.1.6\ntimeticks\n700\n";
    EXPECT_EQ(r.out, answer);
    EXPECT_NE(r.err.find("sending [g0006:0000:0000:0000] to send-pipe\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("received " + std::to_string(answer.size()) + " bytes from receive-pipe\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("received [" + answer + "]"), std::string::npos) << r.err;
    // A set is refused.
    r = run_kvn({"-s", ".1.3.6.1.4.1.32473.1.5", "s", "x"}, dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "not-writable\n");
}

// A writer into the request pipe: oversized requests and malformed ones
// each get a single newline, and the thread goes on; the oversized ones
// are warned about once a minute at most, with their count.
TEST_F(SnmpPipes, BadRequestsDoNotEndTheThread)
{
    int in = open(pipe_path(".in").c_str(), O_WRONLY);
    int out = open(pipe_path(".out").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    snmp_state_reset();
    const std::string oversized(600, 'g');
    const struct {
        unsigned uptime;
        std::string request;
    } steps[] = {
        {1000, oversized}, {1000, std::string(700, 'n')}, {1001, "hello"}, {1001, "g12"},
        {1030, oversized}, {1060, oversized},
    };
    for (const auto &st : steps) {
        set_uptime(st.uptime);
        ASSERT_EQ(write(in, st.request.data(), st.request.size()), (ssize_t)st.request.size());
        char buf[64];
        ASSERT_EQ(read(out, buf, sizeof buf), 1) << st.request.substr(0, 10);
        EXPECT_EQ(buf[0], '\n');
    }
    // The answer comes after the log line: both warnings are in.
    EXPECT_EQ(log_count("too much data in snmp pipe, 1 request discarded"), 1);
    EXPECT_EQ(log_count("too much data in snmp pipe, 3 requests discarded"), 1);
    EXPECT_EQ(log_count("snmp thread exiting"), 0);
    close(in);
    close(out);
    set_uptime(8);
    EXPECT_EQ(run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, dir).out, ".1.3.6.1.4.1.32473.1.6\ntimeticks\n800\n");
}

// The state reset leaves the pipes of a serving thread alone: the thread
// goes on answering through them.
TEST_F(SnmpPipes, StateResetKeepsTheThreadServing)
{
    const SNMPSTATE before = snmp_state;
    ASSERT_GE(before.pipe_in, 0);
    snmp_state_reset();
    EXPECT_EQ(snmp_state.pipe_in, before.pipe_in);
    EXPECT_EQ(snmp_state.pipe_out, before.pipe_out);
    set_uptime(11);
    EXPECT_EQ(run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, dir).out, ".1.3.6.1.4.1.32473.1.6\ntimeticks\n1100\n");
}

// `kvn -p` speaks snmpd's persistent protocol: PING, get, getnext and set
// in one process, NONE for what has no answer, lines it does not know (or
// too long to be a command) ignored, and an empty line or the end of the
// input ending it.
TEST_F(SnmpPipes, PersistentProtocol)
{
    set_uptime(12);
    const std::string longline(3000, '1');
    RESULT r = run_kvn({"-p"}, dir,
                       "PING\n"
                       "get\n.1.3.6.1.4.1.32473.1.6\n"
                       "getnext\n.1.3.6.1.4.1.32473.1.25\n"
                       "getnext\n.1.3.6.1.4.1.32473.1.26\r\n"
                       "get\n.1.3.6.1.4.1.32473.1.70.1.1\n"
                       "getnext\n.1.3.6.1.4.1.32473.2.0.80.5." + std::to_string(P_COUNT) + "\n"
                       "getnext\n.1.3.6.1.4.1.40000\n"
                       "set\n.1.3.6.1.4.1.32473.1.5\nstring other\n"
                       "bogus\n" +
                           longline + "\n"
                       "getnext\n.1.3.6.1.4.1.32473.1." + longline + "\n"
                       "PING\n"
                       "\n"
                       "PING\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    const std::string first = ".1.3.6.1.4.1.32473.1.40.1.1\ninteger\n1\n";
    EXPECT_EQ(r.out, "PONG\n"
                     ".1.3.6.1.4.1.32473.1.6\ntimeticks\n1200\n"
                     ".1.3.6.1.4.1.32473.1.26\ninteger\n0\n" +
                         first +
                         "NONE\n"
                         "NONE\n"
                         "NONE\n"
                         "not-writable\n"
                         "NONE\n"
                         "PONG\n");
    // The end of the input ends it as the empty line does, mid-command too.
    r = run_kvn({"-p"}, dir, "PING\nget\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "PONG\n");
    // Nothing may follow the option.
    EXPECT_EQ(run_kvn({"-p", "x"}, dir).rc, EXIT_USAGE);
}

// A client that went away before reading left its answer in the pipe: the
// next client does not take it for its own.
TEST_F(SnmpPipes, StaleAnswersAreNotTaken)
{
    int out = open(pipe_path(".out").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(out, 0);
    const char stale[] = ".1.3.6.1.4.1.32473.1.1\nstring\nstale\n";
    ASSERT_EQ(write(out, stale, sizeof stale - 1), (ssize_t)sizeof stale - 1);
    close(out);
    set_uptime(9);
    EXPECT_EQ(run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, dir).out, ".1.3.6.1.4.1.32473.1.6\ntimeticks\n900\n");
}

// A daemon that holds the pipes but never answers, and one whose pipes
// are missing: the client ends by itself, silently or with the message.
TEST_F(SnmpPipes, SilentOrMissingDaemon)
{
    // Another root with an instance that runs but has no SNMP thread.
    std::string other = dir + "/other";
    for (const char *d : {"", "/var", "/var/run"})
        mkdir((other + d).c_str(), 0755);
    setenv("KVN_ROOT", other.c_str(), 1);
    RunningInstance running(other);
    ASSERT_EQ(running.locked, 'y');
    RESULT r = run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, other);
    EXPECT_EQ(r.rc, EXIT_UNAVAILABLE);
    EXPECT_EQ(r.err, "cannot open snmp pipe /var/run/kvn.snmp.in\n");
    EXPECT_EQ(r.out, "");

    ASSERT_EQ(mkfifo((other + "/var/run/kvn.snmp.in").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((other + "/var/run/kvn.snmp.out").c_str(), 0644), 0);
    // Held open by this process as a daemon would, read by nobody.
    int keep = open((other + "/var/run/kvn.snmp.in").c_str(), O_RDWR);
    r = run_kvn({"-n", ".1.3.6.1.4.1.32473.1.6"}, other);
    EXPECT_EQ(r.rc, 0);   // not -1: it ended before the ten seconds
    EXPECT_EQ(r.out, "");
    close(keep);

    // An instance that does not run: nothing is asked.
    running.holder.end();
    r = run_kvn({"-g", ".1.3.6.1.4.1.32473.1.6"}, other);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    setenv("KVN_ROOT", dir.c_str(), 1);
}

}  // namespace
