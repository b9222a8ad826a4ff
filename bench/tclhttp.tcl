# tclhttp.tcl -- the benchmark workloads done with Tcl's own http package, or with
# fetchwire::http, which offers the same commands: the script is the same for both.
#
#   tclsh tclhttp.tcl WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE ?PACKAGE?
#
# PACKAGE is http (the default) or fetchwire::http (found through $env(FETCHWIRE_LIBDIR)).
# The same arguments as rawcurl.c; -blocksize is the receive buffer size. Sequential requests use
# -keepalive 1 (one persistent socket), fresh opens a new connection per request. The concurrent
# workloads use -keepalive 0: with -keepalive 1 the package queues concurrent requests to one host
# on its one persistent socket, one after the other (2.6 times slower here for 100 at a time, and
# no concurrency at all against a slow server).
#   body     http::data of one GET        file     -channel to OUTFILE
#   writecb  a -handler that reads and drops what arrives
#   seq      COUNT GETs one after the other  fresh  the same without keep-alive
#   multi    COUNT GETs with -command, PARALLEL outstanding at any time, run by vwait
#   multika  the same with -keepalive 1 (the requests queue on one persistent socket)
#   timer    COUNT slow GETs with -command while an `after 5` timer measures its own lateness
#   scale    the same with COUNT paced GETs and an `after 10` timer
# Prints "loop SECONDS"; a failed request or a wrong length exits with 1.

lassign $argv work url count parallel size bufsize outfile package
if {$package eq ""} {
    set package http
}
if {[info exists env(FETCHWIRE_LIBDIR)]} {
    lappend auto_path $env(FETCHWIRE_LIBDIR)
}
package require $package

proc fail {message} {
    puts stderr "tclhttp: $message"
    exit 1
}

proc check {token got} {
    upvar #0 $token state
    if {$state(status) ne "ok" || [http::ncode $token] != 200 || $got != $::size} {
        fail "status $state(status) [http::ncode $token], $got bytes, expected $::size"
    }
}

proc get {args} {
    http::geturl $::url -keepalive 1 -blocksize $::bufsize -binary 1 {*}$args
}

# A -handler must read from the socket itself and answer how many bytes it took.
proc drop {socket token} {
    set data [read $socket $::bufsize]
    incr ::seen [string length $data]
    return [string length $data]
}

set loopStart [clock microseconds]
# The work runs inside a procedure, as in a real script: its variables are compiled locals.
proc run {} {
    global work url count parallel size bufsize outfile
    switch -- $work {
        body {
            set token [get]
            check $token [string length [http::data $token]]
            http::cleanup $token
        }
        file {
            set out [open $outfile wb]
            # With -keepalive 1 and -channel the request only ends when the server closes the socket.
            set token [get -channel $out -keepalive 0]
            close $out
            check $token [file size $outfile]
            http::cleanup $token
        }
        writecb {
            set ::seen 0
            set token [get -handler drop]
            check $token $::seen
            http::cleanup $token
        }
        seq - fresh {
            set keep [expr {$work eq "seq"}]
            for {set i 0} {$i < $count} {incr i} {
                set token [get -keepalive $keep]
                check $token [string length [http::data $token]]
                http::cleanup $token
            }
        }
        multi - multika - timer - scale {
            set ::keep [expr {$work eq "multika"}]
            proc finished {token} {
                check $token [string length [http::data $token]]
                http::cleanup $token
                incr ::done
                if {$::started < $::count} {
                    incr ::started
                    get -command finished -keepalive $::keep
                } elseif {$::done == $::count} {
                    set ::over 1
                }
            }
            set ::done 0
            set ::started 0
            set ::over 0
            if {$work in {timer scale}} {
                set parallel $count
                set ::period [expr {$work eq "timer" ? 5 : 10}]
                set ::lateness {}
                proc tick {} {
                    set now [clock microseconds]
                    lappend ::lateness [expr {($now - $::due) / 1000.0}]
                    set ::due [expr {$now + $::period * 1000}]
                    set ::ticker [after $::period tick]
                }
                set ::due [expr {[clock microseconds] + $::period * 1000}]
                set ::ticker [after $::period tick]
            }
            while {$::started < $parallel && $::started < $count} {
                incr ::started
                get -command finished -keepalive $::keep
            }
            vwait ::over
            if {$work in {timer scale}} {
                after cancel $::ticker
                set sorted [lsort -real $::lateness]
                set n [llength $sorted]
                puts "ticks $n"
                puts [format "late_median_ms %.3f" [lindex $sorted [expr {$n / 2}]]]
                puts [format "late_p99_ms %.3f" [lindex $sorted [expr {($n * 99) / 100}]]]
                puts [format "late_worst_ms %.3f" [lindex $sorted end]]
            }
        }
        default {
            fail "unknown workload $work"
        }
    }
}

run
puts [format "loop %.6f" [expr {([clock microseconds] - $loopStart) / 1e6}]]
