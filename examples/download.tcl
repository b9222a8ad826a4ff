#!/usr/bin/env tclsh
# download.tcl --
#
#	Downloads a URL into a file and draws a progress bar on standard
#	error: one line, redrawn in place, with the share done, the bytes so
#	far, the rate and the time left.
#
# Usage: tclsh download.tcl ?URL? ?FILE?
#	FILE defaults to the last part of the URL's path, or else a new file
#	in the system's temporary folder.
#	Without a URL it starts the test suite's local server and fetches
#	300000 bytes that it sends slowly, so that the bar has time to move.

package require Fetchwire

lassign $argv url file
if {$url eq ""} {
    set url [source [file join [file dirname [info script]] localserver.tcl]]
    append url /slow/300000?piece=15000&delay=40
} elseif {$file eq ""} {
    set file [file tail [lindex [split [regsub {^[a-z]+://[^/]*} $url ""] ?] 0]]
}
if {$file eq ""} {
    close [file tempfile file fetchwire-download.out]
}

# 1536 -> "1.5 KiB"
proc size {bytes} {
    foreach unit {B KiB MiB GiB} {
	if {$bytes < 1024 || $unit eq "GiB"} break
	set bytes [expr {$bytes / 1024.0}]
    }
    return [format [expr {$unit eq "B" ? "%.0f %s" : "%.1f %s"}] $bytes $unit]
}

# 75 -> "1:15"
proc duration {seconds} {
    if {$seconds < 0} {return "--:--"}
    set seconds [expr {round($seconds)}]
    return [format %d:%02d [expr {$seconds / 60}] [expr {$seconds % 60}]]
}

# Draws the whole line again after a carriage return.
proc draw {total now rate} {
    set width 20
    if {$total > 0} {
	set fraction [expr {min(1.0, $now / $total)}]
	set bar [string repeat # [expr {int($fraction * $width)}]]
	set left [expr {$rate > 0 ? ($total - $now) / $rate : -1}]
	set text [format {[%-*s] %3d%%  %s of %s  %s/s  %s left} $width $bar \
	    [expr {int($fraction * 100)}] [size $now] [size $total] [size $rate] \
	    [duration $left]]
    } else {
	set text [format {%s  %s/s} [size $now] [size $rate]]
    }
    puts -nonewline stderr [format "\r%-79s" $text]
    flush stderr
}

# The progress procedure: libcurl calls it many times a second, the line
# is redrawn at most ten times a second.
set lastDraw 0
proc progress {dltotal dlnow ultotal ulnow} {
    global h lastDraw
    set now [clock milliseconds]
    if {$now - $lastDraw >= 100} {
	set lastDraw $now
	draw $dltotal $dlnow [$h getinfo speeddownload]
    }
}

set h [curl::init]
$h configure -url $url -file $file -followlocation 1 -failonerror 1
$h configure -noprogress 0 -progressproc progress

set failed [catch {$h perform} code]
# The last line shows the final figures.
draw [$h getinfo contentlengthdownload] [$h getinfo sizedownload] [$h getinfo speeddownload]
puts stderr ""
if {$failed} {
    puts "download of $url failed: [curl::easystrerror $code]"
    $h cleanup
    file delete $file
    exit 1
}
puts "saved [file size $file] bytes to $file in [format %.2f [$h getinfo totaltime]] s"
$h cleanup
