# hostside.tcl --
#
#	Usage: tclsh hostside.tcl WINEPREFIX
#
#	Starts servers that are Linux programs for test processes that run
#	under wine, whose Windows tclsh cannot start them: the FTP server
#	tests/ftpd.py.  Listens on an ephemeral port of 127.0.0.1 and prints
#	"PORT n"; a client sends one line "ftpd ROOT" (ROOT a Windows path,
#	C:/... or Z:/..., as the client sees it) and gets back "PORT n" of an
#	FTP server serving that folder, or "ERROR text".  The server ends when
#	the client closes its connection.  Exits at the end of its standard
#	input, as the test servers do.

namespace eval hostside {
    variable here [file dirname [file normalize [info script]]]
    variable prefix [lindex $argv 0]
    variable servers            ;# client socket -> server pipe
}

# The Linux path of a Windows path under wine: its drive through the
# prefix's dosdevices (Z: is /).
proc hostside::linuxPath {path} {
    variable prefix
    if {![regexp {^([A-Za-z]):[/\\](.*)$} $path -> drive rest]} {return $path}
    set rest [string map {\\ /} $rest]
    return [file join $prefix dosdevices [string tolower $drive]: $rest]
}

proc hostside::accept {client addr port} {
    fconfigure $client -buffering line -translation lf
    fileevent $client readable [list hostside::request $client]
}

proc hostside::request {client} {
    variable here
    variable servers
    if {[catch {gets $client line} n]} {
	drop $client
	return
    }
    if {$n < 0} {
	if {[eof $client]} {drop $client}
	return
    }
    if {[info exists servers($client)]} return
    if {![regexp {^ftpd (.+)$} $line -> root]} {
	puts $client "ERROR unknown request"
	return
    }
    set root [linuxPath $root]
    if {[catch {
	set server [open |[list /usr/bin/python3 [file join $here ftpd.py] $root 2>@stderr] r+]
	gets $server reply
    } message] || ![regexp {^PORT \d+$} $reply]} {
	puts $client "ERROR [expr {[info exists message] && $message ne "" ? $message : "no port"}]"
	catch {close $server}
	return
    }
    set servers($client) $server
    puts $client $reply
}

# The client is gone: its server ends at the end of its standard input.
proc hostside::drop {client} {
    variable servers
    if {[info exists servers($client)]} {
	catch {close $servers($client)}
	unset servers($client)
    }
    catch {close $client}
}

set listener [socket -server hostside::accept -myaddr 127.0.0.1 0]
puts "PORT [lindex [fconfigure $listener -sockname] 2]"
flush stdout
fileevent stdin readable {
    if {[catch {read stdin}] || [eof stdin]} {
	foreach client [array names hostside::servers] {hostside::drop $client}
	exit 0
    }
}
vwait forever
