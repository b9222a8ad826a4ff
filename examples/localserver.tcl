# localserver.tcl --
#
#	Sourced by the HTTP examples when they are run without a URL: starts
#	the test suite's HTTP server (tests/httpd.tcl, plain Tcl) on a free
#	port of 127.0.0.1 and returns its base URL, http://127.0.0.1:PORT.
#	The server stops by itself when this process ends, since it exits at
#	the end of its standard input.  Not an example itself.

namespace eval localServer {
    variable script [file join [file dirname [file dirname [file normalize [info script]]]] \
	tests httpd.tcl]
    variable chan ""
}

proc localServer {} {
    variable localServer::chan
    if {$chan eq ""} {
	set chan [open |[list [info nameofexecutable] $localServer::script] r+]
	if {[gets $chan line] < 0 || ![regexp {^PORT (\d+)} $line -> localServer::port]} {
	    error "the local test server ($localServer::script) did not start"
	}
    }
    return http://127.0.0.1:$localServer::port
}
