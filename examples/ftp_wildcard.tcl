#!/usr/bin/env tclsh
# ftp_wildcard.tcl --
#
#	Downloads every file of an FTP folder whose name matches a pattern,
#	leaving out entries that are not regular files and files larger than
#	a limit.  The chunk begin procedure sees each entry before libcurl
#	fetches it and decides; the write procedure puts each file's bytes
#	into a file of its own, which the chunk end procedure closes.
#
# Usage: tclsh ftp_wildcard.tcl URL MAXSIZE ?FOLDER?
#	URL	ftp://host[:port]/folder/pattern, for instance
#		ftp://127.0.0.1:2121/pub/*.txt (quote it for the shell)
#	MAXSIZE	largest file size, in bytes, that is fetched
#	FOLDER	where the files are saved (default: the current folder)

package require Fetchwire

if {[llength $argv] < 2 || [llength $argv] > 3
	|| ![string is wideinteger -strict [lindex $argv 1]]} {
    puts stderr "usage: [file tail [info script]] URL MAXSIZE ?FOLDER?"
    exit 2
}
lassign $argv url maxSize folder
if {$folder eq ""} {set folder [pwd]}

set out ""          ;# channel of the file being received
set files 0
set bytes 0

# Called before each entry of the listing with the number of entries
# left; ::entry holds what the listing told about it.  Answers 0 to fetch
# the entry, 1 to skip it.
proc chunkBegin {remains} {
    global entry maxSize folder out files
    set name $entry(filename)
    if {$entry(filetype) ne "file"} {
	puts "skip $name ($entry(filetype))"
	return 1
    }
    if {$entry(size) > $maxSize} {
	puts "skip $name ($entry(size) bytes, over $maxSize)"
	return 1
    }
    puts "get  $name ($entry(size) bytes)"
    set out [open [file join $folder [file tail $name]] wb]
    incr files
    return 0
}

# Called after each entry, fetched or skipped.
proc chunkEnd {} {
    global out
    if {$out ne ""} {
	close $out
	set out ""
    }
    return 0
}

proc writeData {data} {
    global out bytes
    puts -nonewline $out $data
    incr bytes [string length $data]
}

set h [curl::init]
$h configure -url $url -wildcardmatch 1 \
    -chunkbgnvar ::entry -chunkbgnproc chunkBegin -chunkendproc chunkEnd \
    -writeproc writeData -connecttimeout 30
set code [catch {$h perform} result]
$h cleanup
chunkEnd

if {$code} {
    puts "transfer failed: [curl::easystrerror $result]"
    exit 1
}
puts "$files files, $bytes bytes"
