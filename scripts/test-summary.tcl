# test-summary.tcl --
#
#	Usage: tclsh test-summary.tcl LOG
#
#	Reads CTest's log of a run (Testing/Temporary/LastTest.log), which holds
#	the whole output of every test file, and prints one line with the sums of
#	the tcltest totals and the skipped tests by constraint, after the lines in
#	which a test file says why it skips ("Skipped: ...", each once).  A file
#	that ran but printed no totals (it crashed) is counted apart.

proc summarize {text} {
    set sums [dict create Total 0 Passed 0 Skipped 0 Failed 0]
    set constraints [dict create]
    set notes {}
    set files 0
    set silent 0
    set inSkipList 0
    set sawTotals 0
    foreach line [split $text \n] {
	if {[regexp {^\d+/\d+ Test: } $line]} {
	    incr files
	    if {$files > 1 && !$sawTotals} {incr silent}
	    set sawTotals 0
	    set inSkipList 0
	} elseif {[regexp {^\S+:\s+Total\s+(\d+)\s+Passed\s+(\d+)\s+Skipped\s+(\d+)\s+Failed\s+(\d+)} \
		$line -> total passed skipped failed]} {
	    set sawTotals 1
	    foreach key {Total Passed Skipped Failed} value [list $total $passed $skipped $failed] {
		dict incr sums $key $value
	    }
	} elseif {[string match "Number of tests skipped for each constraint:" $line]} {
	    set inSkipList 1
	} elseif {$inSkipList && [regexp {^\s+(\d+)\s+(\S+)\s*$} $line -> count name]} {
	    dict incr constraints $name $count
	} else {
	    set inSkipList 0
	    if {[string match "Skipped: *" $line] && $line ni $notes} {
		lappend notes $line
	    }
	}
    }
    if {$files > 0 && !$sawTotals} {incr silent}
    set skips {}
    foreach name [lsort [dict keys $constraints]] {
	lappend skips "$name [dict get $constraints $name]"
    }
    set line [format "tcltest totals: %d files, %d tests, %d passed, %d skipped%s, %d failed" \
	$files [dict get $sums Total] [dict get $sums Passed] [dict get $sums Skipped] \
	[expr {[llength $skips] ? " ([join $skips {, }])" : ""}] [dict get $sums Failed]]
    if {$silent} {
	append line ", $silent [expr {$silent == 1 ? "file" : "files"}] without totals"
    }
    return [join [list {*}$notes $line] \n]
}

if {[info exists argv0] && [file normalize $argv0] eq [file normalize [info script]]} {
    if {[llength $argv] != 1} {
	puts stderr "usage: tclsh test-summary.tcl LOG"
	exit 2
    }
    if {[catch {open [lindex $argv 0]} chan]} {
	puts stderr "test-summary.tcl: $chan"
	exit 1
    }
    puts [summarize [read $chan]]
    close $chan
}
