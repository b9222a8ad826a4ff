#!/usr/bin/env tclsh
# get.tcl --
#
#	Fetches a URL into a variable, with the response headers in an array,
#	and prints the status line, the headers and the body.
#
# Usage: tclsh get.tcl ?URL?
#	Without a URL it starts the test suite's local server and fetches its
#	page /echo, whose body is the request that the server received.

package require Fetchwire

set url [lindex $argv 0]
if {$url eq ""} {
    set url [source [file join [file dirname [info script]] localserver.tcl]]/echo
}

set h [curl::init]
$h configure -url $url -followlocation 1 -timeout 30
$h configure -useragent "fetchwire-example/1.0" -httpheader [list "Accept: text/plain, */*"]
$h configure -bodyvar body -headervar headers

if {[catch {$h perform} code]} {
    puts stderr "GET $url failed: [curl::easystrerror $code]"
    exit 1
}

# headers(http) is the status line; every other element is one header.
if {[info exists headers(http)]} {
    puts "status:  $headers(http)"
}
foreach name [lsort [array names headers]] {
    if {$name ne "http"} {
	puts "header:  $name: $headers($name)"
    }
}
set type [$h getinfo contenttype]
puts "url:     [$h getinfo effectiveurl]"
puts "bytes:   [string length $body] in [format %.3f [$h getinfo totaltime]] s"
$h cleanup

# The body is a byte array: text is decoded before it is printed.
if {[string match text/* $type] || $type eq ""} {
    puts ""
    puts -nonewline [encoding convertfrom utf-8 $body]
}
