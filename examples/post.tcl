#!/usr/bin/env tclsh
# post.tcl --
#
#	Two POSTs with one handle: first two URL-encoded fields, then a
#	multipart form with a text field and a file.  Prints what the server
#	answered to each.
#
# Usage: tclsh post.tcl ?URL? ?FILE?
#	FILE is the file sent in the form (default: this script).  Without a
#	URL it starts the test suite's local server and posts to its page
#	/echo, which answers with the request it received.

package require Fetchwire

lassign $argv url file
if {$url eq ""} {
    set url [source [file join [file dirname [info script]] localserver.tcl]]/echo
}

proc post {h what} {
    if {[catch {$h perform} code]} {
	puts stderr "$what: failed: [curl::easystrerror $code]"
	exit 1
    }
    puts "== $what: HTTP [$h getinfo responsecode], [string length $::body] bytes"
    puts [encoding convertfrom utf-8 $::body]
}

set h [curl::init]
$h configure -url $url -bodyvar ::body -timeout 30

# Fields: application/x-www-form-urlencoded, each value escaped.
set fields [list name "Ada Lovelace" language Tcl/Tk]
set data [join [lmap {key value} $fields {
    string cat [curl::escape $key] = [curl::escape $value]
}] &]
$h configure -postfields $data
post $h "fields"

# A form: one -httppost per part.  The form serves this one transfer.
if {$file eq ""} {set file [info script]}
$h configure -httppost [list name comment contents "Hello from Fetchwire"]
$h configure -httppost [list name upload file $file contenttype text/plain]
post $h "form with [file tail $file]"

$h cleanup
