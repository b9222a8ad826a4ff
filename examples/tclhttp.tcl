#!/usr/bin/env tclsh
# tclhttp.tcl --
#
#	A typical small program written for Tcl's http package: it fetches a
#	JSON document with a query, posts a form, and downloads a file with a
#	progress report.  Changing its one "package require http" line into
#	"package require fetchwire::http" runs it on Fetchwire instead, with
#	the same output.
#
# Usage: tclsh tclhttp.tcl ?BASEURL? ?FILE?
#	BASEURL is a server with the routes /json and /bytes/N of the test
#	suite's server; without one it starts that server (tests/httpd.tcl).
#	FILE is where the download goes (default: a new temporary file).

package require http

set base [lindex $argv 0]
if {$base eq ""} {
    set base [source [file join [file dirname [info script]] localserver.tcl]]
}
set file [lindex $argv 1]
if {$file eq ""} {
    close [file tempfile file fetchwire-tclhttp.bin]
}

proc check {token what} {
    if {[http::status $token] ne "ok" || [http::ncode $token] != 200} {
	puts stderr "$what failed: [http::status $token] [http::code $token] [http::error $token]"
	exit 1
    }
}

# 1. A JSON document, with a query built by formatQuery.
set query [http::formatQuery city "Zürich" units metric days 3]
set token [http::geturl $base/json?$query -timeout 10000]
check $token "GET /json"
upvar #0 $token state
puts "GET /json: [http::code $token], $state(type), charset $state(charset)"
puts "  [http::data $token]"
http::cleanup $token

# 2. A form, posted with -query (the type is application/x-www-form-urlencoded).
set form [http::formatQuery name "Ada Lovelace" note "first program, 1843"]
set token [http::geturl $base/json -query $form -timeout 10000]
check $token "POST /json"
puts "POST /json: [http::ncode $token], [http::size $token] bytes"
puts "  [http::data $token]"
http::cleanup $token

# 3. A download into a file, with a progress procedure and -command.
proc progress {token total current} {
    set ::got $current
    set ::total $total
    incr ::reports
}
proc finished {token} {
    set ::done [http::status $token]
}
set ::reports 0
set out [open $file wb]
set token [http::geturl $base/bytes/200000 -channel $out -progress progress \
    -command finished -timeout 10000]
vwait ::done
close $out
check $token "download"
puts "download: $::got of $::total bytes, [file size $file] in $file,\
    progress reported: [expr {$::reports > 0 ? "yes" : "no"}]"
http::cleanup $token
