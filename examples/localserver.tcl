# localserver.tcl --
#
#	Sourced by the HTTP examples when they are run without a URL: starts
#	the test suite's HTTP server (tests/httpd.tcl, plain Tcl) on a free
#	port of 127.0.0.1 and gives its base URL, http://127.0.0.1:PORT, as
#	the result of source.  The server stops by itself when this process
#	ends, since it exits at the end of its standard input.  Not an example
#	itself.

apply {{httpd} {
    set chan [open |[list [info nameofexecutable] $httpd] r+]
    if {[gets $chan line] < 0 || ![regexp {^PORT (\d+)} $line -> port]} {
	error "the local test server $httpd did not start"
    }
    return http://127.0.0.1:$port
}} [file join [file dirname [file dirname [file normalize [info script]]]] tests httpd.tcl]
