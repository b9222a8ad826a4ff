#!/usr/bin/env tclsh
# upload.tcl --
#
#	Uploads a file with PUT, reading it from a Tcl channel in a read
#	procedure, and shows what the server says it received.
#
# Usage: tclsh upload.tcl ?URL? ?FILE?
#	FILE is the file to send (default: this script).  Without a URL it
#	starts the test suite's local server and uploads to its page /upload,
#	which answers with the bytes it received.

package require Fetchwire

set url [lindex $argv 0]
if {$url eq ""} {
    set url [source [file join [file dirname [info script]] localserver.tcl]]/upload
}
set file [expr {[llength $argv] > 1 ? [lindex $argv 1] : [info script]}]

# libcurl asks for at most size bytes at a time; an empty answer ends the
# upload.
set sent 0
proc readChunk {chan size} {
    set data [read $chan $size]
    incr ::sent [string length $data]
    return $data
}

set chan [open $file rb]
set h [curl::init]
$h configure -url $url -upload 1 -infilesize [file size $file] -timeout 30
$h configure -readproc [list readChunk $chan] -bodyvar answer -headervar headers
set failed [catch {$h perform} code]
close $chan
if {$failed} {
    puts stderr "upload to $url failed: [curl::easystrerror $code]"
    exit 1
}

puts "sent $sent bytes of [file tail $file]: HTTP [$h getinfo responsecode]"
if {[info exists headers(X-Received-Length)]} {
    puts "the server received $headers(X-Received-Length) bytes"
}
set f [open $file rb]
set original [read $f]
close $f
puts "the answer has [string length $answer] bytes\
    ([expr {$answer eq $original ? "the file's bytes" : "not the file's bytes"}])"
$h cleanup
