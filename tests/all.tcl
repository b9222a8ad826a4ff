# all.tcl --
#
#	Runs every *.test file of this folder, each in its own process:
#	    tclsh tests/all.tcl ?tcltest options (-match, -skip, -file, -verbose ...)?
#	Exits 1 when a test failed or a file could not run (tcltest also counts
#	a file that writes to standard error as one that could not run).

package require tcltest 2

# -notfile: tcltest leaves out l.*.test by default, which would skip
# lifetime.test, liboptions.test and load.test.
tcltest::configure -testdir [file dirname [file normalize [info script]]] \
    -singleproc 0 -notfile {}
tcltest::configure {*}$argv

# runAllTests prints the failing files; its return value says whether any
# test failed (Tcl 8.6's tcltest returns 1 then).
set failed [tcltest::runAllTests]
exit [expr {$failed ? 1 : 0}]
