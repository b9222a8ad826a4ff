#!/usr/bin/env tclsh
# Fetchwire demo: starts a small local HTTP server (the test suite's) and shows a few transfers.
#   tclsh examples/demo.tcl ?url?
# With a URL the demo fetches that instead of the local server.

if {[info exists env(FETCHWIRE_LIBDIR)]} {lappend auto_path $env(FETCHWIRE_LIBDIR)}
lappend auto_path [file join [file dirname [info script]] .. build]
package require Fetchwire
# "Fetchwire Version 7.22.0 (libcurl/... and the libraries libcurl uses)"
puts [curl::version]

set here [file dirname [file normalize [info script]]]
set server {}
if {[llength $argv]} {
    set base [lindex $argv 0]
    set paths [list ""]
} else {
    set server [open |[list [info nameofexecutable] [file join $here .. tests httpd.tcl]] r+]
    gets $server line
    set base "http://127.0.0.1:[lindex $line 1]"
    set paths {/bytes/100000 /redirect/3 /cookies/set?flavour=oatmeal /status/404}
}

set curl [curl::init]
foreach path $paths {
    $curl configure -url $base$path -followlocation 1 -bodyvar body -headervar headers
    array unset headers
    set code [catch {$curl perform} result]
    puts [format "%-34s %s" $path [expr {$code ? "failed: [curl::easystrerror $result]" : "ok"}]]
    puts "    status line   : [expr {[info exists headers(http)] ? $headers(http) : "-"}]"
    puts "    response code : [$curl getinfo responsecode]"
    puts "    content type  : [$curl getinfo contenttype]"
    puts "    redirects     : [$curl getinfo redirectcount]"
    puts "    body bytes    : [string length $body]"
    puts [format "    total time    : %.4f s" [$curl getinfo totaltime]]
    if {[info exists headers(Set-Cookie)]} {puts "    cookies set   : $headers(Set-Cookie)"}
}
$curl cleanup
if {$server ne ""} {
    # The server ends at the end of its standard input; close waits for it.
    catch {close $server}
}
