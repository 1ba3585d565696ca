#!/usr/bin/env python3
# Writes man/kvn.conf.5 from the command table's rows and help lines, the parameter
# table and the show items, so the manual lists exactly the commands the
# daemon has. "-" as the argument writes to standard output instead (the
# manual page test compares the two).
import os
import sys
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
import re
src=open(os.path.join(ROOT,'src/admin/command_table.cpp')).read()
NETWORK='src/admin/network_commands.cpp'
INTERFACE='src/admin/interface_commands.cpp'
GATEWAY='src/admin/gateway_commands.cpp'
VRRP='src/admin/vrrp_commands.cpp'
def unq(t):
    return t.replace('\\"','"')
# A table of help lines, in the command table or beside its commands.
def table(name, path='src/admin/command_table.cpp'):
    text=open(os.path.join(ROOT,path)).read()
    m=re.search(r'static const HELPLINE '+name+r'\[\] = \{(.*?)\n\};',text,re.S)
    rows=re.findall(r'\{"((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\}',m.group(1))
    return [(unq(a),unq(b)) for a,b in rows]
# The rows of commands[]: name, word count, handler, revert, full-word flag,
# and the line of the command list that one row of each name carries.
STR=r'"((?:[^"\\]|\\.)*)"'
crows=re.findall(r'\{\.name = "([^"]+)", \.argc = (\d+), \.handler = (\w+), \.revert = (\w+)(, \.flags = CMD_FULL_WORD)?'
                 r'(?:,\s*\.form = '+STR+r', \.help = '+STR+r')?\}',
                 re.search(r'const COMMAND commands\[\] = \{\n(.*?)\n\};',src,re.S).group(1))
if len(crows) != src.count('{.name = "'):
    sys.exit('man_kvn_conf.py: a row of commands[] does not read as name, argc, handler, revert, flags, form, help')
def command_list():
    return [(unq(form),unq(help)) for n,a,h,r,f,form,help in crows if form]
def esc(t):
    t=t.replace('\\','\\e')
    if t.startswith('.') or t.startswith("'"): t='\\&'+t
    return t.replace('-','\\-')
cmds=dict(command_list())
def pick(*names):
    return [(n,cmds[n]) for n in names]
ps=open(os.path.join(ROOT,'src/config/parameters.cpp')).read()
prows=re.search(r'PARAMETER params\[P_COUNT\] = \{\n(.*?)\n\};',ps,re.S).group(1)
params=re.findall(r'\{"(\w+)", (-?\d+), (-?\d+), (-?\d+), (-?\d+), "([^"]*)"\}',prows)
if len(params) != prows.count('{"'):
    sys.exit('man_kvn_conf.py: a row of params[] does not read as name, four plain numbers, description')
# The text parameters: name and description of each row of text_params[].
trows=re.search(r'TEXTPARAM text_params\[PT_COUNT\] = \{\n(.*?)\n\};',ps,re.S).group(1)
tparams=re.findall(r'\{"(\w+)", \w+, "", nullptr, \w+,\s*"([^"]*)"\}',trows)
if len(tparams) != trows.count('{"'):
    sys.exit('man_kvn_conf.py: a row of text_params[] does not read as name, check, value, handlers, description')
page=r'''.\" The configuration language of kvn.
.Dd December 13, 2026
.Dt KVN.CONF 5
.Os
.Sh NAME
.Nm kvn.conf
.Nd configuration language of the Korvane load balancer
.Sh SYNOPSIS
.Pa /etc/kvn.global
.Pa /etc/kvn Ns Ar N Ns Pa .private
.Pa /etc/kvn Ns Ar N Ns Pa .conf
.Sh DESCRIPTION
Everything
.Xr kvn 8
does is set through one command language: in the configuration files, in
an interactive session
.Pq Ic kvn control ,
and in the files that
.Ic save
writes.
At start-up an instance runs the lines of
.Pa /etc/kvn.global ,
of its private file (node-specific settings: host name, VRRP priority,
real addresses) and of its configuration file, in that order; instance 0
has no number in its file names, instance
.Ar N
has
.Ar N .
.Pp
A line is a command and its words, separated by blanks; a word with
blanks is written in double quotes.
A word beginning with
.Ql //
ends the line: it and the rest are a comment.
A line has at most nine words.
A number is written in decimal digits, led by a sign only where a
negative value is allowed; a word with any other character where a number
belongs, such as
.Ql 8o ,
is an error of its line.
Keywords may be abbreviated to any prefix that is not taken by an earlier
command
.Po
.Ic sh conf
is
.Ic show conf
.Pc ,
except the commands listed under
.Sx FULL WORDS .
A line holding a control byte (any byte below 0x20 but tab, or DEL) is
refused as a whole; line ends are no part of the line.
.Ic no Ar command
reverts a setting; the words
.Ic none ,
.Ic off
and
.Ic default
reset one.
.Pp
A block command ending in
.Ql {
opens a block: the lines up to
.Ql }
(or an empty or comment line) are that command's settings without its leading words,
so
.Bd -literal -offset indent
server 1 {
  ipaddr 198.51.100.101
  port 80
}
.Ed
.Pp
is the same as
.Ql server 1 ipaddr 198.51.100.101
and
.Ql server 1 port 80 .
.Pp
The sections below follow the order in which
.Ic save
writes a configuration.
.Sh GENERAL
.Bl -tag -width Ds
'''
def bl(rows):
    out=[]
    for form,meaning in rows:
        out.append('.It Sy '+esc(form))
        out.append(esc(meaning[0].upper()+meaning[1:])+'.')
    return '\n'.join(out)
page+=bl(pick('hostname <name>','remark <text>','modules <list>'))+'\n.El\n'
page+='''.Pp
The default module chain is
.Ql vrrp,arp,ping,hc,master,slb,tnat,nat,rt ;
.Ic show modules
lists every module.
.Sh PARAMETERS
.Ic set Ar name value ,
or a
.Ic set {
block with one
.Ar name value
per line.
.Ic show parameters
lists them with their bounds; a saved configuration holds those that
differ from their defaults.
.Bl -tag -width Ds
'''
for n,mn,mx,df,cur,d in params:
    page+='.It Sy %s\n' % n
    if d:
        page+=esc(d[0].upper()+d[1:])+('' if d.endswith('.') else '.')+'\n'
    page+='From %s to %s, default %s.\n' % (mn.replace('-','\\-'),mx,df)
for n,d in tparams:
    page+='.It Sy %s\n' % n
    page+=esc(d[0].upper()+d[1:])+('' if d.endswith('.') else '.')+'\n'
    page+='A name;\n.Ql default\nin full resets it.\n'
page+='.El\n.Sh INTERFACES\n.Bl -tag -width Ds\n'+bl(table('help_interface',INTERFACE))+'\n.El\n'
page+='''.Pp
.Ic register interface Ns Ar s list ,
.Ic enable interface Ns Ar s list
or
.Ic commit interface Ns Ar s list
bring interfaces into use.
.Sh VRRP
.Bl -tag -width Ds
'''+bl(table('help_vrrp',VRRP))+'\n.El\n'
page+='''.Pp
The peer is the node whose advertisement was accepted last
.Pq logged as Dq VRRP peer is ... .
Session, NAT, acknowledgement and resynchronisation frames are taken only
from it: on the sync interface of the VRRP network
.Pq on its member interfaces when it has none ,
from an address of the VRRP network that is the peer's, and from the MAC
the peer sends such a frame from.
A master takes its backup's acknowledgements and resync requests before it
has heard the backup, which does not advertise; a backup takes nothing from
its master before its first advertisement.
A resync request while the previous resync still runs is refused.
Refused frames are counted by reason, shown as
.Ql dropped
lines by
.Ic show vrrp ,
and logged at most once in ten seconds.
.Pp
.Ic vrrp peer
names the only peers whose advertisements and synchronisation frames
count
.Pq at most 8 addresses ;
without it any host of the network that sends a higher priority takes the
virtual addresses over.
.Pp
An advertisement lists every IPv4 address that shares the virtual MAC,
server addresses included.
A peer that compares the list with its own, such as keepalived (which
drops the advertisement when the counts differ, and both nodes then stay
master), needs
.Ql vrrp advertise network ,
which lists only the virt address of the VRRP network; that address is
then the one virtual address the peer configures.
Such a peer keeps no session table either: give this node
.Ql set sessionsync 0 ,
or with
.Cm vrrppreempt
1 it waits
.Cm sessionarrtimeout
seconds for a table before it preempts (below).
.Ss Session synchronisation on failover and failback
The master copies its sessions (with
.Cm sessionsync
1) and address translations (with
.Cm natsync
1) to the backup, which drops what arrives in the first
.Cm syncackbdelay
seconds after its start.
.Bl -tag -width Ds
.It Default mode Pq Cm sessionsyncack No 0
Each session is announced once when it is made and again every
.Cm sessionsynciv
seconds while it is used, unconfirmed.
On failover the backup holds every session whose last announcement reached
it; a lost announcement is repaired only by the next one, and a session
made before the backup accepted updates only by its next announcement or
by the table request below.
.It Acknowledged mode Pq Cm sessionsyncack No 1
The backup confirms every session, and the master sends again what was
not confirmed after
.Cm syncackresend
seconds, about
.Cm syncackwsize
plus
.Cm syncackmaxps
sessions a second (about 2,100 with the defaults).
On failover the backup holds every session the master had confirmed.
.El
.Pp
A backup with
.Cm vrrppreempt
1 or
.Cm sessionautoresync
1 asks the master for its whole table once it accepts updates (from the
later of its 11th second and
.Cm syncackbdelay
+ 1), once a second until the master answers.
The master, in either mode, then sends every session at the pace of the
acknowledged mode, each confirmed by the backup, and says the
resynchronisation is complete once every one is confirmed, with their
number; a backup that holds fewer of them asks again.
On failback the returning node so takes over only with the whole table:
it does not preempt
.Pq Dq PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE
until the master said complete and it holds every session sent
.Pq Dq SESSION TABLE COMPLETE: Ar n No OF Ar n No RESYNC ENTRIES RECEIVED ,
for at most 300 seconds after its first request, and not once it gave up
asking
.Cm ( sessionarrtimeout
seconds after its start without an answer, as with a peer that answers no
request); then it preempts with what it has
.Pq Dq PREEMPTING WITH AN INCOMPLETE SESSION TABLE .
Without
.Cm vrrppreempt
a returning node waits as backup and takes over only when the master
fails.
A takeover because the master stopped advertising is never held back.
A master that resigns (the
.Ic stop
command,
.Ql kvn stop )
is replaced at once.
'''
page+='.Sh FILTER LISTS\n.Bl -tag -width Ds\n'+bl(pick('macallow <mac>','macdeny <mac>','ipallow <ip>','ipdeny <ip>','macrouter <mac>'))+'\n.El\n'
page+='.Sh NETWORKS\n.Bl -tag -width Ds\n'+bl(table('help_network',NETWORK))+'\n.El\n'
page+='''.Sh LOCATION DATABASE
.Bl -tag -width Ds
'''+bl(pick('ipdb [<file>]','ipdb6 [<file>]','lgrp ...','locate <ip>'))+'''
.El
.Pp
.Ic lgrp Ar X definition
defines location group
.Ar X
.Pq Ql A No to Ql Z
as a comma list of country codes,
.Ql * ,
.Ql - ,
other groups, and the same items after
.Ql \\&!
to take them away.
.Sh GATEWAY
.Bl -tag -width Ds
'''+bl(table('help_gateway',GATEWAY))+'\n.El\n'
page+='.Sh ADDRESS TRANSLATION\n.Bl -tag -width Ds\n'+bl(pick('snatrange <ip4> <ip4>','arp <ip4>','vip <ip4>','tnat ...'))+'\n.El\n'
page+='.Sh SERVERS\n.Bl -tag -width Ds\n'+bl(table('help_server'))+'\n.El\n'
page+='''.Pp
A target's reply finds its session only when the target's
.Ic sessionid
makes of the reply the key the server's made of the request: the same
name with
.Ql src
and
.Ql dst
exchanged
.Po
.Ic src
and
.Ic dst ,
.Ic src+port
and
.Ic dst+port ,
.Ic src+dstport
and
.Ic dst+srcport ,
.Ic src+ports
and
.Ic dst+ports ,
.Ic src+dst
and
.Ic dst+src ,
.Ic sip
and
.Ic sip
.Pc .
.Ic check ,
and the load of a configuration file, warn about a server whose
registered targets or backups do not.
'''
page+='''.Sh TARGETS
The gateway and every target are evaluated every second.
A target whose check had no good answer within the check's timeout is down
within a second of that timeout, and operational again within a second of
the answer that brings it back; only a change of state is logged or alerted.
Give each check a timeout above its interval.
A check starts when its target is enabled, or when a reload adds or changes
it: until its first answer or its first timeout it is not yet known and
neither fails its target nor brings it up.
A reload leaves the health state of a target whose addresses and check
settings it does not change as it was.
.Bl -tag -width Ds
'''+bl(table('help_target'))+'\n.El\n'
page+='''.Sh OBJECT LIFECYCLE
Networks, servers and targets are registered (their addresses enter the
registries) and enabled (they carry traffic).
.Ar kind
is
.Ic network Ns Pq s ,
.Ic server Ns Pq s
or
.Ic target Ns Pq s ,
.Ar list
numbers such as
.Ql 1,3,5 .
.Bl -tag -width Ds
'''+bl(pick('register <kind> <list>','enable <kind> <list>','commit <kind> <list>','disable <kind> <list>','edit <kind> <list>','unregister <kind> <list>','purge <kind> <list>'))+'\n.El\n'
page+='''.Sh OPERATIONAL COMMANDS
These commands act on the running daemon; they are not part of a saved
configuration.
.Bl -tag -width Ds
'''+bl(pick('check','save [conf|private|all]','wr','reload','clear <counter>','dump <if> <directory>','inject <n> <file> <first> [<last>]','benchmark <if1> <if2>','v3benchmark <if1> <if2>','resync','rms <id>','rmsession <id>','rmt <target>','sessiondump <file>','sessionload <file>','softdisable target <list>','log <message>','help [<topic>]','stop','shutdown','}'))+'\n.El\n'
rows=[(n,a,h,r) for n,a,h,r,f,form,help in crows if f]
# A command runs only in full when every row of it that runs something is
# flagged; a flagged row of a command that also has other rows stands for
# its `no` form (`no gateway`).
allrows=[(n,a,h,r,f) for n,a,h,r,f,form,help in crows]
runs=[]
nos=[]
for name,argc,handler,revert in rows:
    whole=all(f for n,a,h,r,f in allrows if n==name and h!='nullptr')
    lst=runs if whole else nos
    if name not in lst: lst.append(name)
page+='''.Sh FULL WORDS
These commands end the daemon, write files, or drop or replace state that
every client depends on; they run only when typed in full, and an
abbreviation passes over them to the next command it begins
.Po
.Ql s
alone is
.Ic show ,
never
.Ic shutdown ;
.Ql w
is no command
.Pc :
'''+' ,\n'.join('.Ic '+esc(n) for n in runs)+''' .
The same holds for the
.Ic no
forms that empty a whole list or setting:
'''+' ,\n'.join('.Ic no '+esc(n) for n in nos)+''' .
.Ic coredump
runs only in a daemon started with
.Fl d
.Pq Xr kvn 8 ;
otherwise it is refused.
'''
# The show items with their arguments; the manual lists those `help show`
# leaves out too.
showsrc=open(os.path.join(ROOT,'src/admin/show.cpp')).read()
shows=re.findall(r'\{"(\w+)", (\d), show_\w+, "([^"]*)"(?:, (?:UNLISTED|"([^"]*)"))?(?:, (show_\w+_json))?\}', showsrc)
if len(shows) != len(re.findall(r', show_\w+, "', showsrc)):
    sys.exit('man_kvn_conf.py: a row of show_items[] does not read as name, argc, handler, help, args')
srows=[]
for name,argc,help,args,json in shows:
    srows.append(('show '+name+args+(' [json]' if json else ''), help[5:] if help.startswith('show ') else help))
listed=set()
for m in re.findall(r'^\.It Sy (.*)$', page, re.M):
    listed.add(m.replace('\\-','-').replace('\\e','\\'))
rest=[(f,mng) for f,mng in command_list() if f not in listed and not f.endswith('...') and f.split()[0] not in ('show','set','no')]
page+='''.Sh OTHER COMMANDS
Commands for diagnosis and tests.
.Bl -tag -width Ds
'''+bl(rest)+'\n.El\n'
page+='''.Sh SHOW ITEMS
.Ic show
with an item, abbreviated to any prefix that names it first in this list:
.Bl -tag -width Ds
'''+bl(srows)+'\n.El\n'
page+='''.Pp
An item marked
.Op json
writes the same values as one line of JSON when the show line ends in the
word
.Cm json :
an array with an object for each row of a table, or an object with a
member for each line; numbers are numbers, addresses and states the
strings the text shows, and an empty cell
.Pq Dq -
is null.
'''
# The examples of the topologies users start from are the files installed
# under share/doc/korvane/examples, without their comments.
def example(name):
    lines=[l for l in open(os.path.join(ROOT,'packaging/examples',name)).read().splitlines()
           if not l.lstrip().startswith('//')]
    return '.Bd -literal -offset indent\n'+'\n'.join(esc(l) for l in lines)+'\n.Ed\n'
page+=r'''.Sh EXAMPLES
The examples below are installed with their comments, which say what to
replace, as
.Pa two\-armed.conf ,
.Pa one\-armed.conf
and
.Pa dsr.conf
in
.Pa share/doc/korvane/examples
under the installation prefix.
The host must not hold any of the addresses they give the balancer: the
daemon owns them on the interfaces it opens.
.Pp
Two-armed: clients on network 1, targets on network 2, whose default
route leads to the balancer's real address there
.Pq Ql ip route replace default via 203.0.113.1
so that their answers come back through it; the targets see the
clients' own addresses.
Clients beyond a router need that router as the balancer's
.Ic gateway .
'''+example('two-armed.conf')+r'''.Pp
One-armed with source NAT: clients, balancer and targets on one network,
the targets with no route to the clients.
.Ic proxy enable
makes each connection reach its target from the server's address and a
port the balancer picks, so the target answers the balancer; without it
a target answers a client on its own network directly, from an address
the client never asked, and the client drops the answer.
The server's
.Ic snat
setting alone translates no address.
'''+example('one-armed.conf')+r'''.Pp
Direct server return: the targets hold the server's address on their
loopback device, not answered in ARP
.Po
.Ql ip addr add 203.0.113.100/32 dev lo ,
.Ql sysctl \-w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2
.Pc ;
the balancer changes only the Ethernet addresses of the client's frames,
and the targets answer the clients directly.
A target's port is the server's, or 0.
'''+example('dsr.conf')
page+=r'''.Pp
A VRRP pair: both nodes share a configuration above (here the two-armed
one) and a virtual address on network 1; each has its own private file.
.Bd -literal -offset indent
vrrp {
  vrid 7
  network 1
}
network 1 virt 198.51.100.1
set sessionsyncack 1
.Ed
.Pp
In
.Pa /etc/kvn.private
of the first node
.Ql vrrp priority 200 ,
of the second
.Ql vrrp priority 100 .
.Pp
A link balancer: inside hosts on 192.0.2.0/24 (network 1, nat inside) go
out over two uplink routers, targets 1 and 2 on network 2 (nat outside),
translated onto the virt address of network 2; the two networks, their
interfaces and VRRP are set up as in the examples above (the source's
.Pa docs/link\-balancing.md
explains each setting):
.Bd -literal -offset indent
set ipforwarding 1
modules vrrp,arp,ping,hc,master,llb
network 1 nat inside
network 2 nat outside
target 1 {
  ipaddr 203.0.113.11
  ping 2,6
}
target 2 {
  ipaddr 203.0.113.12
  ping 2,6
}
commit target 1,2
server 1 {
  ipaddr any
  sessionid src+port
  method rr
  targets 1,2
}
commit server 1
.Ed
.Sh SEE ALSO
.Xr kvn 8 ,
.Xr kvnagent 8
'''
page=page.replace('kniwn','known')
if len(sys.argv) > 1 and sys.argv[1] == '-':
    sys.stdout.write(page)
else:
    open(os.path.join(ROOT,'man/kvn.conf.5'),'w').write(page)
