#!/usr/bin/env wish
# tkdownloads.tcl --
#
#	A dozen downloads at once in a Tk window: one progress bar per
#	transfer, a clock that an `after` timer updates every 50 ms, and a
#	Cancel button. The transfers run from the event loop (auto), so the
#	window keeps redrawing and the clock keeps ticking while they run.
#
# Usage: wish tkdownloads.tcl ?-check shot.png? ?URL ...?
#	Without URLs it starts the test suite's local server and fetches a
#	dozen of its slowly served pages. With -check it saves a picture of the
#	window into shot.png once every transfer has ended (with the img
#	package's window format), prints what each bar shows and how late the
#	clock ticked at worst, and exits.

package require Tk
package require Fetchwire

set check ""
if {[lindex $argv 0] eq "-check"} {
    set argv [lassign $argv - check]
}
set urls $argv
if {![llength $urls]} {
    set base [source [file join [file dirname [info script]] localserver.tcl]]
    for {set i 1} {$i <= 12} {incr i} {
	lappend urls $base/slow/[expr {$i * 10000}]?piece=2000&delay=40
    }
}

wm title . "Fetchwire: [llength $urls] downloads"
ttk::label .clock -font TkFixedFont
ttk::frame .bars
grid .clock -sticky w -padx 8 -pady 4
grid .bars -sticky nsew -padx 8
ttk::button .cancel -text Cancel -command cancelAll
ttk::label .status -text "downloading"
grid .status -sticky w -padx 8
grid .cancel -sticky e -padx 8 -pady 6

# The clock, and the worst lateness of its ticks while transfers run.
set worstLate 0
set ticking 0
proc tick {} {
    global lastTick worstLate ticking
    set now [clock milliseconds]
    if {$ticking && [info exists lastTick]} {
	set late [expr {$now - $lastTick - 50}]
	if {$late > $worstLate} {set worstLate $late}
    }
    set lastTick $now
    .clock configure -text [clock format [expr {$now / 1000}] -format %H:%M:%S].[format %03d [expr {$now % 1000}]]
    after 50 tick
}
tick

set m [curl::multiinit]
set left 0
set i 0
foreach url $urls {
    set h [curl::init]
    set percent($h) 0
    ttk::label .bars.l$i -text [file tail [lindex [split $url ?] 0]] -width 10
    ttk::progressbar .bars.p$i -length 300 -maximum 100 -variable percent($h)
    ttk::label .bars.s$i -width 12 -text waiting
    grid .bars.l$i .bars.p$i .bars.s$i -sticky w -pady 1
    set row($h) $i
    $h configure -url $url -bodyvar ::body($h) -noprogress 0 -progressproc [list progress $h]
    $m addhandle $h -command finished
    incr left
    incr i
}

proc progress {h dltotal dlnow ultotal ulnow} {
    if {$dltotal > 0} {
	set ::percent($h) [expr {100.0 * $dlnow / $dltotal}]
	.bars.s$::row($h) configure -text [format "%.0f KiB" [expr {$dlnow / 1024}]]
    }
    return 0
}

proc finished {h code} {
    global m left
    $m removehandle $h
    if {$code == 0} {
	set ::percent($h) 100
	.bars.s$::row($h) configure -text "[string length $::body($h)] bytes"
    } else {
	.bars.s$::row($h) configure -text [curl::easystrerror $code]
    }
    unset ::body($h)
    $h cleanup
    if {[incr left -1] == 0} {allDone "all done"}
}

proc cancelAll {} {
    global m left row
    foreach h [array names row] {
	if {[info commands $h] ne ""} {
	    $m removehandle $h
	    .bars.s$row($h) configure -text cancelled
	    $h cleanup
	}
    }
    set left 0
    allDone cancelled
}

proc allDone {text} {
    set ::ticking 0
    .status configure -text $text
    .cancel configure -text Close -command exit
    if {$::check ne ""} {
	after 200 report
    }
}

proc report {} {
    global check percent worstLate
    update idletasks
    # The window format comes from the img package; PNG is Tk's own.
    package require img::window
    set shot [image create photo -format window -data .]
    $shot write $check -format png
    foreach h [lsort -dictionary [array names percent]] {
	puts "bar $::row($h) [expr {round($percent($h))}]"
    }
    puts "worst clock lateness $worstLate ms"
    exit 0
}

set ticking 1
$m auto
# Under wish the main loop would follow anyway; under tclsh this is it.
tkwait window .
