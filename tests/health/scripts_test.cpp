// Placeholders, the per-target script, agent-script and alert threads, the
// commands run once (interface, gateway and init commands), and the VRRP
// state scripts with the plugin report. The threads run for real, with
// their waits shortened; the commands write files the tests read.
#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "config/parameters.h"
#include "health/health.h"
#include "health/health_state.h"
#include "health/scripts.h"
#include "packet/interface_hooks.h"
#include "scripts_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Placeholders

TEST(Substitute, FirstOccurrenceWhereItFits)
{
    const std::string long150(146, 'x');  // with "$x$" and a blank: 150 characters
    struct Row {
        std::string text, placeholder, value, expect;
        bool replaced;
    } rows[] = {
        {"a $target$ b $target$", "$target$", "3", "a 3 b $target$", true},
        {"$port$", "$port$", "80", "80", true},
        {"x$name$y", "$name$", "", "xy", true},
        {"no placeholder here", "$target$", "3", "no placeholder here", false},
        {"$target", "$target$", "3", "$target", false},
        // 150 - 3 + 12 = 159 characters fit, 160 do not.
        {long150 + " $x$", "$x$", std::string(12, 'v'), long150 + " " + std::string(12, 'v'), true},
        {long150 + " $x$", "$x$", std::string(13, 'v'), long150 + " $x$", false},
    };
    for (const Row &r : rows) {
        char text[CMDLEN];
        set_text(text, r.text);
        EXPECT_EQ(substitute(text, r.placeholder.c_str(), r.value.c_str()), r.replaced) << r.text;
        EXPECT_EQ(std::string(text), r.expect) << r.text;
    }
}

class TargetSubstitute : public ScriptsTest {};

TEST_F(TargetSubstitute, EveryPlaceholderOnceInTableOrder)
{
    target(3);
    char text[CMDLEN];
    set_text(text, "chk $ipaddr$ [$ipaddr6$] $port$ $target$ '$status$' $target$ $port$");
    substitute_target(text, 3, "arp:up,ping:down");
    EXPECT_STREQ(text, "chk 192.0.2.5 [2001:db8::5] 80 3 'arp:up,ping:down' $target$ $port$");
    // A status that would overflow the field is skipped, the rest goes in.
    set_text(text, std::string(140, 'x') + " $target$ $status$");
    substitute_target(text, 3, std::string(20, 's').c_str());
    EXPECT_EQ(std::string(text), std::string(140, 'x') + " 3 $status$");
}

// ---------------------------------------------------------------------------
// Script threads

class ScriptThreads : public ScriptsTest {};

// For target 3 at 192.0.2.5 port 80, "<prog> $ipaddr$ $port$" runs with the
// arguments 192.0.2.5 and 80.
TEST_F(ScriptThreads, ScriptGetsAddressAndPort)
{
    TARGET &t = target(3);
    std::string out = root.file("/args");
    std::string prog = script_file("args.sh", "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" > " + out + "\n");
    set_text(t.script.cmd, "/bin/sh " + prog + " $ipaddr$ $port$");
    t.script.interval = 3600;
    t.script.timeout = 10;
    scripts_start(3);
    ASSERT_TRUE(poll_until([&] { return read_locked(3, t.script.lastok) != 0; }));
    EXPECT_EQ(read_file(out), "2|192.0.2.5|80\n");
    EXPECT_EQ(read_locked(3, t.script.lastok), 1000u);
}

// What each way of ending does to lastok, for script and script6, with
// the debug lines of debugscope 1.
TEST_F(ScriptThreads, OutcomesSetLastok)
{
    struct Row {
        const char *cmd;
        bool ok;
        const char *wifexited;  // the WIFEXITED line
    } rows[] = {
        {"exit 0", true, "WIFEXITED is TRUE for target 3"},
        {"exit 1", false, "WIFEXITED is TRUE for target 3"},
        {"kill -9 $$", false, "WIFEXITED is FALSE for target 3"},
        {"/nonexistent/kvn-check", false, "WIFEXITED is TRUE for target 3"},
    };
    for (bool v6 : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(v6 ? "script6 " : "script ") + r.cmd);
            end_threads();
            kvn_test_reset();
            run_line("set debugscope 1");
            TARGET &t = target(3);
            SCRIPTCHECK &c = v6 ? t.script6 : t.script;
            set_text(c.cmd, r.cmd);
            c.interval = 3600;
            c.timeout = 10;
            c.lastok = 7;  // a failed run clears it
            scripts_start(3);
            ASSERT_TRUE(poll_until([] { return log_count("setting lastok of target 3") == 1; }));
            EXPECT_EQ(read_locked(3, c.lastok), r.ok ? 1000u : 0u);
            EXPECT_EQ(log_count(v6 ? "script6 thread started for target 3" : "script thread started for target 3"), 1);
            EXPECT_EQ(log_count(v6 ? "script6 target 3 returned " : "script target 3 returned "), 1);
            EXPECT_EQ(log_count(r.wifexited), 1);
            EXPECT_EQ(log_count(r.ok ? "setting lastok of target 3 to 1000" : "setting lastok of target 3 to 0"), 1);
            EXPECT_EQ(log_count("call failed"), 0);
        }
    }
}

// A script that hangs past its timeout is killed with its whole process
// group (a background child too), counts as failed, and the thread goes
// on: the next run passes.
TEST_F(ScriptThreads, HungScriptIsKilledWithItsGroupAndTheThreadGoesOn)
{
    run_line("set debugscope 1");
    TARGET &t = target(3);
    std::string flag = root.file("/flag"), go = root.file("/go"), gpid = root.file("/gpid");
    // The first run starts a background child and hangs; later runs wait
    // for the test's go (so the first run's log lines stay in view) and pass.
    std::string prog = script_file("hang.sh", "if [ -e " + flag + " ]; then\n"
                                              "  while [ ! -e " + go + " ]; do sleep 0.01; done\n"
                                              "  exit 0\n"
                                              "fi\n"
                                              ": > " + flag + "\n"
                                              "sleep 60 &\n"
                                              "echo $! > " + gpid + ".tmp && mv " + gpid + ".tmp " + gpid + "\n"
                                              "sleep 60\n");
    set_text(t.script.cmd, "/bin/sh " + prog);
    t.script.interval = 1;
    t.script.timeout = 2;
    t.script.lastok = 7;
    scripts_start(3);
    ASSERT_TRUE(poll_until([] { return log_count("script call failed for target 3") >= 1; }));
    EXPECT_GE(log_count("script target 3 returned -1"), 1);
    EXPECT_GE(log_count("setting lastok of target 3 to 0"), 1);
    EXPECT_EQ(log_count("setting lastok of target 3 to 1000"), 0);
    EXPECT_EQ(read_locked(3, t.script.lastok), 0u);
    pid_t grandchild = (pid_t)atoi(read_file(gpid).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(poll_until([&] { return process_ended(grandchild); }));
    write_file(go, "");
    EXPECT_TRUE(poll_until([&] { return read_locked(3, t.script.lastok) == 1000u; }));
}

// ---------------------------------------------------------------------------
// Agent-script thread

TEST_F(ScriptThreads, AscriptValues)
{
    struct Row {
        const char *cmd;
        int timeout;
        uint32_t value;
        std::vector<const char *> lines;  // debug lines of debugscope 2
    } rows[] = {
        {"echo 250", 10, 250,
         {"ascript fgets returned \"250\"", "ascript return value is 250", "ascript target 3 returned 250"}},
        {"echo 42; sleep 60", 1, 42, {"ascript return value is 42", "ascript target 3 returned 42"}},
        {"echo busy", 10, 0, {"ascript fgets returned \"busy\"", "ascript sscanf failed", "ascript target 3 returned 0"}},
        {"echo 0", 10, 0, {"ascript return value is 0", "ascript target 3 returned 0"}},
        {"true", 10, 0, {"ascript fgets failed 0", "ascript target 3 returned 0"}},
        {"sleep 60", 1, 0, {"ascript fgets failed 110", "ascript target 3 returned 0"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cmd);
        end_threads();
        kvn_test_reset();
        run_line("set debugscope 2");
        TARGET &t = target(3);
        set_text(t.ascript.cmd, r.cmd);
        t.ascript.interval = 3600;
        t.ascript.timeout = r.timeout;
        t.ascript.lastok = 7;
        t.agent_value = 99;
        scripts_start(3);
        ASSERT_TRUE(poll_until([] { return log_count("ascript target 3 returned") == 1; }));
        EXPECT_EQ(read_locked(3, t.agent_value), r.value);
        EXPECT_EQ(read_locked(3, t.ascript.lastok), r.value != 0 ? 1000u : 0u);
        EXPECT_EQ(log_count("ascript thread started for target 3"), 1);
        EXPECT_EQ(log_count(std::string("ascript command = \"") + r.cmd + "\""), 1);
        for (const char *l : r.lines)
            EXPECT_EQ(log_count(l), 1) << l;
    }
}

// ---------------------------------------------------------------------------
// Alert thread

// The pending flag is cleared before the command runs: a state change
// recorded while it runs leads to a second run with the new status.
TEST_F(ScriptThreads, PendingFlagIsClearedBeforeTheRun)
{
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "upalert" : "alert");
        end_threads();
        kvn_test_reset();
        TARGET &t = target(3);
        std::string runs = root.file(up ? "/upruns" : "/runs"), go = root.file(up ? "/upgo" : "/go");
        std::string cmd = "echo \"$target$ $status$\" >> " + runs + "; while [ ! -e " + go + " ]; do sleep 0.01; done";
        set_text(up ? t.upalert : t.alert, cmd);
        set_text(up ? t.status_up : t.status_down, up ? "arp:up" : "arp:down");
        int32_t &pending = up ? t.upalert_pending : t.alert_pending;
        pending = 1;
        scripts_start(3);
        ASSERT_TRUE(poll_until([&] { return read_file(runs) == (up ? "3 arp:up\n" : "3 arp:down\n"); }));
        EXPECT_EQ(read_locked(3, pending), 0);
        // The target changes state again while the command runs.
        pthread_mutex_lock(&t.lock);
        set_text(up ? t.status_up : t.status_down, up ? "arp:up,ping:up" : "arp:up,ping:down");
        pending = 1;
        pthread_mutex_unlock(&t.lock);
        write_file(go, "");
        ASSERT_TRUE(poll_until([&] {
            std::string text = read_file(runs);
            return read_locked(3, pending) == 0 && std::count(text.begin(), text.end(), '\n') == 2;
        }));
        end_threads();
        EXPECT_EQ(read_file(runs), up ? "3 arp:up\n3 arp:up,ping:up\n" : "3 arp:down\n3 arp:up,ping:down\n");
    }
}

// On a VRRP backup with backupalerts 0 no alert runs and it stays pending;
// it runs once the node is master (or when backup alerts are allowed).
TEST_F(ScriptThreads, BackupWithoutBackupAlertsHoldsAlerts)
{
    struct Row {
        int32_t state;
        int backupalerts;
        bool runs;
    } rows[] = {
        {VRRP_BACKUP, 0, false},
        {VRRP_BACKUP, 1, true},
        {VRRP_MASTER, 0, true},
    };
    std::string runs = root.file("/runs");
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + " backupalerts " + std::to_string(r.backupalerts));
        end_threads();
        kvn_test_reset();
        unlink(runs.c_str());
        run_line("set backupalerts " + std::to_string(r.backupalerts));
        cfg.networks[1].registered = cfg.networks[1].enabled = 1;
        cfg.vrrp.vrid = 7;
        cfg.vrrp.priority = 100;
        cfg.vrrp.network = 1;
        cfg.vrrp.state = r.state;
        TARGET &t = target(3);
        set_text(t.alert, "echo down >> " + runs);
        t.alert_pending = 1;
        alert_waits = 0;
        scripts_start(3);
        if (r.runs) {
            ASSERT_TRUE(poll_until([&] { return read_file(runs) == "down\n"; }));
            EXPECT_EQ(read_locked(3, t.alert_pending), 0);
            continue;
        }
        // Three rounds of the alert thread pass without a run.
        ASSERT_TRUE(poll_until([] { return alert_waits.load() >= 3; }));
        end_threads();
        EXPECT_EQ(read_file(runs), "");
        EXPECT_EQ(t.alert_pending, 1);
        // Becoming master lets the pending alert run, once.
        cfg.vrrp.state = VRRP_MASTER;
        scripts_start(3);
        ASSERT_TRUE(poll_until([&] { return read_file(runs) == "down\n"; }));
        EXPECT_EQ(read_locked(3, t.alert_pending), 0);
        alert_waits = 0;
        ASSERT_TRUE(poll_until([] { return alert_waits.load() >= 3; }));
        EXPECT_EQ(read_file(runs), "down\n");
    }
}

// ---------------------------------------------------------------------------
// Commands run once

TEST_F(ScriptsTest, CommandsRunOnceInTheirOwnThread)
{
    INTERFACE &i = cfg.interfaces[4];
    snprintf(i.name, IFNAMELEN, "kvn4");
    set_text(i.init, "echo init '$name$' > " + root.file("/init"));
    struct Row {
        std::function<void()> start;
        std::string file, expect;
    } rows[] = {
        // "$name$" in an interface alert: the first occurrence only.
        {[&] { interface_alert(4, ("echo $name$ '$name$' > " + root.file("/ifalert")).c_str()); },
         root.file("/ifalert"), "kvn4 $name$\n"},
        // An init command has no placeholders.
        {[] { run_init_command(4); }, root.file("/init"), "init $name$\n"},
        {[&] { run_alert_command(("echo gateway down > " + root.file("/gw")).c_str()); }, root.file("/gw"),
         "gateway down\n"},
    };
    for (const Row &r : rows) {
        r.start();
        EXPECT_TRUE(poll_until([&] { return read_file(r.file) == r.expect; })) << r.file << ": " << read_file(r.file);
    }
}

// ---------------------------------------------------------------------------
// VRRP state scripts and the plugin report

class VrrpScripts : public ScriptsTest {
  protected:
    // Server 1 enabled with a plugin that logs each line into file and
    // answers 1 to MASTER and 0 to anything else.
    pid_t start_plugin_logging(const std::string &file)
    {
        SERVER &s = cfg.servers[1];
        s.registered = s.enabled = 1;
        std::string prog = script_file("plugin.sh", "while read -r l; do echo \"$l\" >> " + file +
                                                        "; if [ \"$l\" = MASTER ]; then echo 1; else echo 0; fi; done\n");
        set_text(s.plugin, "exec /bin/sh " + prog);
        EXPECT_EQ(plugin_start(1), 1);
        return s.plugin_pid;
    }
};

TEST_F(VrrpScripts, ScriptsThenPluginReport)
{
    std::string scripts = root.file("/scripts"), told = root.file("/told");
    set_text(cfg.vrrp.mscript, "echo master >> " + scripts);
    set_text(cfg.vrrp.bscript, "echo backup >> " + scripts);
    pid_t pid = start_plugin_logging(told);
    ASSERT_GT(pid, 0);
    struct Row {
        int state;
        int plugin_param;
        std::string scripts, told;  // both files afterwards
        int warnings;               // "response not 0" so far
    } rows[] = {
        {VRRP_MASTER, 0, "master\n", "", 0},
        {VRRP_MASTER, 1, "master\nmaster\n", "MASTER\n", 1},
        {VRRP_BACKUP, 1, "master\nmaster\nbackup\n", "MASTER\nBACKUP\n", 1},
        {VRRP_INITIALIZE, 1, "master\nmaster\nbackup\n", "MASTER\nBACKUP\n", 1},
        {VRRP_BACKUP, 0, "master\nmaster\nbackup\nbackup\n", "MASTER\nBACKUP\n", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + " vrrpstateplugin " + std::to_string(r.plugin_param));
        run_line("set vrrpstateplugin " + std::to_string(r.plugin_param));
        vrrp_state_scripts(r.state);
        // The report is an exchange: done when the call returns. The
        // scripts run in threads of their own.
        EXPECT_EQ(read_file(told), r.told);
        EXPECT_TRUE(poll_until([&] { return read_file(scripts) == r.scripts; })) << read_file(scripts);
        EXPECT_EQ(log_count("WARNING: response not 0 at vrrp state plugin for server 1"), r.warnings);
        EXPECT_EQ(cfg.servers[1].plugin_pid, pid);  // an answer of 1 keeps the plugin
    }
    EXPECT_EQ(log_count("plugin disabled"), 0);
}

// A plugin that never answers does not hold the state change: it is
// dropped after its exchange timeout and the call returns.
TEST_F(VrrpScripts, SilentPluginIsDropped)
{
    SERVER &s = cfg.servers[1];
    s.registered = s.enabled = 1;
    set_text(s.plugin, "while read -r l; do :; done");
    ASSERT_EQ(plugin_start(1), 1);
    pid_t pid = s.plugin_pid;
    run_line("set vrrpstateplugin 1");
    vrrp_state_scripts(VRRP_MASTER);
    EXPECT_EQ(log_count("plugin disabled (server 1)"), 1);
    EXPECT_EQ(s.plugin_pid, 0);
    EXPECT_EQ(s.plugin_in, nullptr);
    EXPECT_EQ(s.plugin_out, nullptr);
    // Killed, and collected by the reaper.
    EXPECT_TRUE(poll_until([&] { return kill(pid, 0) != 0; }));
    vrrp_state_scripts(VRRP_BACKUP);
    EXPECT_EQ(log_count("plugin disabled (server 1)"), 1);
}

// The record's reset ends the plugins (a fresh daemon runs none, and the
// next one starts from an empty link) and keeps what the process chose:
// external commands off stay off, a test's wait stays in place.
TEST_F(VrrpScripts, StateResetEndsPluginsAndKeepsTheProcessChoices)
{
    std::string told = root.file("/told");
    pid_t pid = start_plugin_logging(told);
    ASSERT_GT(pid, 0);
    run_line("set vrrpstateplugin 1");
    vrrp_state_scripts(VRRP_BACKUP);
    ASSERT_EQ(read_file(told), "BACKUP\n");
    bool (*wait)(int) = health_state.scripts.wait;
    health_state.scripts.external_commands = 0;
    health_state_reset();
    EXPECT_FALSE(plugin_running(1));
    EXPECT_EQ(cfg.servers[1].plugin_in, nullptr);
    EXPECT_EQ(cfg.servers[1].plugin_out, nullptr);
    // Killed, and collected by the reaper.
    EXPECT_TRUE(poll_until([&] { return kill(pid, 0) != 0; }));
    EXPECT_EQ(health_state.scripts.external_commands, 0);
    EXPECT_EQ(health_state.scripts.wait, wait);
    EXPECT_EQ(plugin_start(1), 0);
    health_state.scripts.external_commands = 1;
    // The server's plugin starts again and is told the next state alone.
    ASSERT_GT(start_plugin_logging(told), 0);
    vrrp_state_scripts(VRRP_MASTER);
    EXPECT_EQ(read_file(told), "BACKUP\nMASTER\n");
    EXPECT_EQ(log_count("plugin disabled"), 0);
}

// ---------------------------------------------------------------------------
// Starting the threads

TEST_F(ScriptsTest, ThreadsStartOnlyInTheDaemonWithExternalCommands)
{
    target(3);
    health_start_probes(3);  // not the daemon: nothing
    EXPECT_EQ(script_threads_running(), 0);
    health_state.scripts.external_commands = 0;
    dmn.is_daemon = 1;
    health_start_probes(3);
    EXPECT_EQ(script_threads_running(), 0);
    EXPECT_EQ(run_command("exit 0", 5), -1);
    std::string file = root.file("/off");
    run_alert_command(("echo ran > " + file).c_str());
    health_state.scripts.external_commands = 1;
    health_start_probes(3);
    dmn.is_daemon = 0;
    EXPECT_EQ(script_threads_running(), 4);
    // A command started while external commands were off never runs: the
    // one started now writes its file, the earlier one nothing.
    std::string later = root.file("/on");
    run_alert_command(("echo ran > " + later).c_str());
    ASSERT_TRUE(poll_until([&] { return read_file(later) == "ran\n"; }));
    EXPECT_EQ(read_file(file), "");
}

}  // namespace
