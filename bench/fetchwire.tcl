# fetchwire.tcl -- the benchmark workloads done with Fetchwire.
#
#   tclsh fetchwire.tcl WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE
#
# The same arguments and workloads as rawcurl.c (see there), plus:
#   multi   COUNT GETs, PARALLEL at a time, stepped by perform and active; a finished handle is
#           added again at once
#   auto    COUNT GETs in batches of PARALLEL, each batch run by auto and vwait
#   timer   COUNT slow GETs run by auto while an `after 5` timer measures its own lateness
#   scale   COUNT paced GETs at once run by auto, each finished by its addhandle -command, while an
#           `after 10` timer measures its own lateness
#   ticker  the `after 10` timer of scale alone, for 2 s (what a paced transfer takes), and no
#           transfer: the CPU that the ticks cost, for the scale rows
#   tclsh   nothing at all (the cost of tclsh itself, for the start-up row)
#   scan    only a package require that finds nothing: Tcl's search of every pkgIndex.tcl
#   init    COUNT handles made with curl::init, all kept; their names must be curl1 .. curlCOUNT
#   callcost  the call cost of -writeproc and -progressproc (see rawcurl.c)
#   load    start-up with `load` of the library instead of package require
#   module  start-up with package require finding the library through a Tcl module
#           (OUTFILE names the module folder, holding Fetchwire-7.22.0.tm)
# Prints "loop SECONDS" for the work itself; a failed transfer or a wrong length exits with 1.
# The package comes from $env(FETCHWIRE_LIBDIR) when set.

lassign $argv work url count parallel size bufsize outfile

set loadStart [clock microseconds]
switch -- $work {
    tclsh {
        puts "loop 0"
        exit 0
    }
    scan {
        catch {package require NoSuchPackageAnywhere}
        puts [format "loop %.6f" [expr {([clock microseconds] - $loadStart) / 1e6}]]
        exit 0
    }
    load {
        load [file join $env(FETCHWIRE_LIBDIR) libfetchwire[info sharedlibextension]] Fetchwire
        set work startup
    }
    module {
        # The module handler runs before the pkgIndex.tcl search and ends it when it finds the module.
        tcl::tm::path add $outfile
        package require Fetchwire
        set work startup
    }
    default {
        if {[info exists env(FETCHWIRE_LIBDIR)]} {
            lappend auto_path $env(FETCHWIRE_LIBDIR)
        }
        package require Fetchwire
    }
}
# libcurl's global set-up runs in the first handle: the init row times handles, not that.
if {$work eq "init"} {
    [curl::init] cleanup
}
# The start-up row times the load as well; every other row only its own work.
set loopStart [expr {$work eq "startup" ? $loadStart : [clock microseconds]}]

proc fail {message} {
    puts stderr "fetchwire: $message"
    exit 1
}

# A finished transfer must be a 200 with exactly the expected number of bytes.
proc check {h code got} {
    if {$code != 0} {
        fail "transfer failed: [curl::easystrerror $code]"
    }
    set status [$h getinfo responsecode]
    if {$status != 200 || $got != $::size} {
        fail "status $status, $got bytes, expected $::size"
    }
}

proc nothing {data} {}

# The procedures of the call-cost row count their calls, as its C callbacks do.
proc countWrite {data} {
    incr ::calls
}

proc countProgress {dltotal dlnow ultotal ulnow} {
    incr ::calls
}

# One transfer of the call-cost row: its time in seconds, the calls in ::calls.
proc callTransfer {options} {
    set h [newHandle]
    $h configure {*}$options
    set ::calls 0
    set t0 [clock microseconds]
    catch {$h perform} code
    set t [expr {([clock microseconds] - $t0) / 1e6}]
    # A file has no status: the code and the length only.
    set got [expr {int([$h getinfo sizedownload])}]
    if {$code != 0 || $got != $::size} {
        fail "code $code, $got bytes, expected $::size"
    }
    $h cleanup
    return $t
}

proc median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n % 2} {return [lindex $sorted [expr {$n / 2}]]}
    return [expr {([lindex $sorted [expr {$n / 2 - 1}]] + [lindex $sorted [expr {$n / 2}]]) / 2.0}]
}

proc newHandle {} {
    set h [curl::init]
    $h configure -url $::url -buffersize $::bufsize
    return $h
}

# CPU time of every thread of the process so far, in seconds (the scheduler's own count).
proc cpuNow {} {
    set ns 0
    foreach file [glob -nocomplain /proc/self/task/*/schedstat] {
        set f [open $file]
        incr ns [lindex [read $f] 0]
        close $f
    }
    return [expr {$ns / 1e9}]
}

# A timer that records how late it runs, every ms milliseconds.
proc startTicks {ms} {
    set ::lateness {}
    set ::period [expr {$ms * 1000}]
    set ::due [expr {[clock microseconds] + $::period}]
    set ::ticker [after $ms [list tick $ms]]
}

proc tick {ms} {
    set now [clock microseconds]
    lappend ::lateness [expr {($now - $::due) / 1000.0}]
    set ::due [expr {$now + $::period}]
    set ::ticker [after $ms [list tick $ms]]
}

proc reportTicks {} {
    after cancel $::ticker
    set sorted [lsort -real $::lateness]
    set n [llength $sorted]
    puts "ticks $n"
    puts [format "late_median_ms %.3f" [lindex $sorted [expr {$n / 2}]]]
    puts [format "late_p99_ms %.3f" [lindex $sorted [expr {($n * 99) / 100}]]]
    puts [format "late_worst_ms %.3f" [lindex $sorted end]]
}

# The work runs inside a procedure, as in a real script: its variables are compiled locals.
proc run {} {
    global work url count parallel size bufsize outfile
    switch -- $work {
        body {
            set h [newHandle]
            $h configure -bodyvar body
            check $h [catch {$h perform} code; set code] [string length $body]
        }
        file {
            set h [newHandle]
            $h configure -file $outfile
            check $h [catch {$h perform} code; set code] [file size $outfile]
        }
        writecb {
            set h [newHandle]
            $h configure -writeproc nothing
            check $h [catch {$h perform} code; set code] [expr {int([$h getinfo sizedownload])}]
        }
        seq {
            set h [newHandle]
            $h configure -bodyvar body
            for {set i 0} {$i < $count} {incr i} {
                check $h [catch {$h perform} code; set code] [string length $body]
            }
        }
        fresh {
            for {set i 0} {$i < $count} {incr i} {
                set h [newHandle]
                $h configure -bodyvar body
                check $h [catch {$h perform} code; set code] [string length $body]
                $h cleanup
            }
        }
        multi {
            set m [curl::multiinit]
            set started 0
            set done 0
            for {set i 0} {$i < $parallel && $started < $count} {incr i} {
                set h [newHandle]
                $h configure -bodyvar ::body($h)
                $m addhandle $h
                incr started
            }
            while {$done < $count} {
                $m perform
                while {[set name [lindex [set info [$m getinfo]] 0]] ne ""} {
                    $m removehandle $name
                    check $name [lindex $info 2] [string length $::body($name)]
                    incr done
                    if {$started < $count} {
                        $m addhandle $name
                        incr started
                    }
                }
                if {$done < $count} {
                    $m active
                }
            }
        }
        auto {
            set m [curl::multiinit]
            set handles {}
            for {set i 0} {$i < $parallel} {incr i} {
                set h [newHandle]
                $h configure -bodyvar ::body($h)
                lappend handles $h
            }
            set done 0
            while {$done < $count} {
                set batch [lrange $handles 0 [expr {min($parallel, $count - $done) - 1}]]
                foreach h $batch {
                    $m addhandle $h
                }
                set ::batchOver 0
                $m auto -command {set ::batchOver 1}
                vwait ::batchOver
                # One more pass lets the finished cycle take its event source away before the next.
                update
                while {[set name [lindex [set info [$m getinfo]] 0]] ne ""} {
                    $m removehandle $name
                    check $name [lindex $info 2] [string length $::body($name)]
                    incr done
                }
            }
        }
        timer {
            set m [curl::multiinit]
            for {set i 0} {$i < $count} {incr i} {
                set h [newHandle]
                $h configure -bodyvar ::body($h)
                $m addhandle $h
            }
            set ::over 0
            startTicks 5
            $m auto -command {set ::over 1}
            vwait ::over
            while {[set name [lindex [set info [$m getinfo]] 0]] ne ""} {
                $m removehandle $name
                check $name [lindex $info 2] [string length $::body($name)]
            }
            reportTicks
        }
        ticker {
            set cpu0 [cpuNow]
            startTicks 10
            after 2000 {set ::over 1}
            vwait ::over
            reportTicks
            puts [format "loop_cpu %.6f" [expr {[cpuNow] - $cpu0}]]
        }
        scale {
            set cpu0 [cpuNow]
            set m [curl::multiinit]
            set ::left $count
            proc finished {m h code} {
                $m removehandle $h
                check $h $code [string length $::body($h)]
                unset ::body($h)
                $h cleanup
                if {[incr ::left -1] == 0} {
                    set ::over 1
                }
            }
            for {set i 0} {$i < $count} {incr i} {
                set h [newHandle]
                $h configure -bodyvar ::body($h)
                $m addhandle $h -command [list finished $m]
            }
            startTicks 10
            $m auto
            vwait ::over
            reportTicks
            $m cleanup
            puts [format "loop_cpu %.6f" [expr {[cpuNow] - $cpu0}]]
        }
        init {
            for {set i 1} {$i <= $count} {incr i} {
                set h [curl::init]
                if {$h ne "curl$i"} {
                    fail "handle $i is named $h"
                }
            }
        }
        callcost {
            set writeUs {}
            set progressUs {}
            for {set i 0} {$i < $count} {incr i} {
                set base [callTransfer [list -file $outfile]]
                set withWrite [callTransfer {-writeproc countWrite}]
                set writeCalls $::calls
                set withProgress [callTransfer [list -file $outfile -noprogress 0 \
                                                    -progressproc countProgress]]
                set progressCalls $::calls
                lappend writeUs [expr {($withWrite - $base) / $writeCalls * 1e6}]
                lappend progressUs [expr {($withProgress - $base) / $progressCalls * 1e6}]
            }
            puts [format "write_call_us %.4f" [median $writeUs]]
            puts [format "progress_call_us %.4f" [median $progressUs]]
            puts "write_calls $writeCalls"
            puts "progress_calls $progressCalls"
        }
        startup {
            set h [curl::init]
        }
        default {
            fail "unknown workload $work"
        }
    }
}

run
puts [format "loop %.6f" [expr {([clock microseconds] - $loopStart) / 1e6}]]
