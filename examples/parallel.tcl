#!/usr/bin/env tclsh
# parallel.tcl --
#
#	Downloads several URLs at once with a multi handle driven by the Tcl
#	event loop (auto), and reports each download as soon as it finishes.
#
# Usage: tclsh parallel.tcl ?URL ...?
#	Without URLs it starts the test suite's local server and fetches five
#	of its pages that take different times: slow ones, a big one and one
#	that answers 404.

package require Fetchwire

set urls $argv
if {![llength $urls]} {
    set base [source [file join [file dirname [info script]] localserver.tcl]]
    set urls [list $base/delay/600 $base/bytes/500000 $base/slow/20000?piece=2000&delay=30 \
	$base/status/404 $base/delay/200]
}

set m [curl::multiinit]
set left 0
set total 0
foreach url $urls {
    set h [curl::init]
    # Qualified names: removehandle stores the body from inside a procedure.
    $h configure -url $url -followlocation 1 -timeout 60 -bodyvar ::body($h)
    set urlOf($h) $url
    $m addhandle $h -command finished
    incr left
}

# Called from the event loop as each transfer ends, with the handle's name
# and libcurl's code: takes it out of the multi handle and reports it.
proc finished {h code} {
    global m left total urlOf body
    $m removehandle $h
    if {$code == 0} {
	set bytes [string length $body($h)]
	incr total $bytes
	puts [format "done   %-45s HTTP %d, %d bytes, %.2f s" $urlOf($h) \
	    [$h getinfo responsecode] $bytes [$h getinfo totaltime]]
    } else {
	puts [format "failed %-45s %s" $urlOf($h) [curl::easystrerror $code]]
    }
    $h cleanup
    unset body($h)
    incr left -1
}

# The -command script of auto runs once no transfer is left.
$m auto -command {set ::done 1}
vwait ::done
$m cleanup
puts "[llength $urls] transfers, $total bytes"
