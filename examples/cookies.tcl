#!/usr/bin/env tclsh
# cookies.tcl --
#
#	Two easy handles that share their cookies through a share handle: the
#	first fetches a page that sets cookies, the second sends them along
#	with its own request without being told about them.
#
# Usage: tclsh cookies.tcl ?SETURL SHOWURL?
#	SETURL sets the cookies; the Cookie header that the second handle
#	sends to SHOWURL is printed.  Without URLs it starts the test suite's
#	local server, whose page /cookies/set?name=value sets cookies and
#	whose page /cookies answers with the Cookie header it received.

package require Fetchwire

lassign $argv setUrl showUrl
if {$showUrl eq ""} {
    set base [source [file join [file dirname [info script]] localserver.tcl]]
    set setUrl $base/cookies/set?session=abc123&theme=dark
    set showUrl $base/cookies
}

set share [curl::shareinit]
$share share cookies

# Each handle joins the share handle and switches its cookie engine on
# (an empty -cookiefile reads no file).
set first [curl::init]
set second [curl::init]
foreach h [list $first $second] {
    $h configure -share $share -cookiefile "" -timeout 30 -bodyvar ::body
}

# The trace of the second handle shows the request headers it sends.
proc trace {type data} {
    if {$type == 2} {
	foreach line [split $data \n] {
	    if {[string match -nocase cookie:* $line]} {
		set ::sent [string trim [string range $line 7 end]]
	    }
	}
    }
}

$first configure -url $setUrl -headervar ::setHeaders
$first perform
puts "first handle got:"
if {[info exists setHeaders(Set-Cookie)]} {
    foreach cookie $setHeaders(Set-Cookie) {
	puts "  Set-Cookie: $cookie"
    }
}

puts "in the shared cookie store:"
foreach line [$second getinfo cookielist] {
    # Netscape format: domain, subdomains, path, secure, expiry, name, value.
    lassign [split $line \t] domain - path - - name value
    puts "  $name=$value for $domain$path"
}

set sent ""
$second configure -url $showUrl -verbose 1 -debugproc trace
$second perform
puts "second handle sent: Cookie: $sent"
puts "the server answered: [encoding convertfrom utf-8 $body]"

$first cleanup
$second cleanup
$share cleanup
