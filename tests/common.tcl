# common.tcl --
#
#	Shared set-up of the test files.  Each test file starts with
#	    source [file join [file dirname [info script]] common.tcl]
#	and ends with
#	    fwtest::finish
#
#	Loads tcltest (its commands imported), applies the command line options
#	(-match, -skip, -verbose ...), and loads Fetchwire from
#	$env(FETCHWIRE_LIBDIR) when that is set.  A file that must run without
#	the package sets fwtest::noPackage to 1 before sourcing this one.
#
#	fwtest::url path     "http://127.0.0.1:PORT/path" of the test HTTP server
#	                     tests/httpd.tcl, started on first use, one per file
#	fwtest::base         "http://127.0.0.1:PORT"
#	fwtest::port         PORT of that server
#	fwtest::deadPort     a loopback port on which nothing listens
#	fwtest::tmpdir       a fresh temporary folder for this file
#	fwtest::tmpfile name a path inside it
#	fwtest::b64url bytes base64url text of the bytes (for /raw?data=)
#	fwtest::pattern n    the n bytes served by /bytes/n (byte i = i % 256)
#	fwtest::readFile p   the bytes of a file;  fwtest::writeFile p bytes
#	fwtest::wait ms      waits ms milliseconds serving the event loop
#	fwtest::onFinish script
#	                     runs script in fwtest::finish, before the servers stop
#	fwtest::trackPid pid ?chan?
#	                     a server process that fwtest::finish kills (and whose
#	                     channel it closes)
#	fwtest::startServer cmdList ?timeout?
#	                     starts a server that prints "PORT n" first and exits
#	                     at end of its standard input; returns {port pid chan}
#	fwtest::stopPid pid chan
#	                     kills a tracked process and closes its channel
#	fwtest::kill pids ?signal?
#	                     ends processes (kill on Unix, taskkill on Windows)
#	fwtest::execBounded seconds cmd...
#	                     exec with a bound: the output, or an error after
#	                     the child failed or was killed at the bound
#	fwtest::lf text      text written in text mode on Windows, CR LF as LF
#	fwtest::curlAtLeast version
#	                     1 when the libcurl in use is that version or later
#	                     (for codes that changed between libcurl versions)
#	fwtest::notBuilt     the options (and words) this libcurl build refuses
#	fwtest::hasFeature word
#	                     1 when curl::versioninfo -features lists the word
#	                     (NTLM, for one, is left out of libcurl 8.20 on)
#	fwtest::keepBackgroundErrors
#	                     from now on background errors (which the file provokes
#	                     on purpose) are kept in fwtest::backgroundErrors
#	                     instead of going to standard error, where the runner
#	                     of tests/all.tcl takes any output for a failed file
#	fwtest::withoutSanitizers script
#	                     evaluates script with LD_PRELOAD and the *SAN_OPTIONS
#	                     variables removed from the environment
#	constraint procFd    descriptors can be counted (/proc/self/fd)
#	constraint ntlm      libcurl's NTLM works here
#	fwtest::underWine    1 in a Windows Tcl run by wine
#	fwtest::finish       stops the servers, removes the temporary folder, ends
#	                     tcltest and exits 1 when a test failed, else 0

package require tcltest 2
namespace import -force ::tcltest::*

namespace eval fwtest {
    variable here [file dirname [file normalize [info script]]]
    variable httpd {}          ;# {port pid chan} of the HTTP server
    variable httpdError ""     ;# why it could not start
    variable pids {}           ;# list of {pid chan} to stop in finish
    variable finishScripts {}
    variable tmp ""
    variable noPackage
    if {![info exists noPackage]} {set noPackage 0}
}

if {[llength $::argv]} {
    tcltest::configure {*}$::argv
}

# Wine, by the registry key it keeps.
proc fwtest::underWine {} {
    expr {$::tcl_platform(platform) eq "windows" && ![catch {package require registry}]
	&& [llength [registry keys {HKEY_LOCAL_MACHINE\Software} Wine]]}
}

# Descriptor counts come from /proc; Windows (wine's mapping of / included)
# has none.
testConstraint procFd [expr {$::tcl_platform(platform) eq "unix"
    && [file isdirectory /proc/self/fd]}]

if {!$::fwtest::noPackage} {
    if {[info exists ::env(FETCHWIRE_LIBDIR)] && $::env(FETCHWIRE_LIBDIR) ne ""} {
	set fwtest::libdir [file normalize $::env(FETCHWIRE_LIBDIR)]
    } else {
	set fwtest::libdir [file join [file dirname $::fwtest::here] build]
    }
    if {$::fwtest::libdir ni $::auto_path} {
	set ::auto_path [linsert $::auto_path 0 $::fwtest::libdir]
    }
    if {[catch {package require Fetchwire} fwtest::loadError]} {
	# A build folder without a package index: load the library itself.
	set fwtest::lib [file join $::fwtest::libdir libfetchwire[info sharedlibextension]]
	if {![file exists $::fwtest::lib]
		|| [catch {load $::fwtest::lib Fetchwire} fwtest::loadError2]} {
	    if {[info exists fwtest::loadError2]} {
		append fwtest::loadError "; load $::fwtest::lib: $::fwtest::loadError2"
	    }
	    puts stderr "[file tail [info script]]: cannot load the Fetchwire package\
		from $::fwtest::libdir: $::fwtest::loadError\n(set FETCHWIRE_LIBDIR to the\
		folder that holds libfetchwire[info sharedlibextension])"
	    exit 1
	}
    }
}

proc fwtest::curlAtLeast {version} {
    package vsatisfies [curl::versioninfo -version] $version-
}

# What the libcurl in use was built without, from what it says it has: a
# dict of option words, each with the words of its vocabulary that it
# refuses, or {} when it refuses the option itself.
proc fwtest::notBuilt {} {
    set features [curl::versioninfo -features]
    set protocols [curl::versioninfo -protocols]
    set tls [curl::versioninfo -sslversion]
    set out {}
    if {"scp" ni $protocols && "sftp" ni $protocols} {
	foreach word {-sshauthtypes -sshpublickeyfile -sshprivatekeyfile
		-sshhostpublickeymd5 -sshknownhosts -sshkeyproc -newdirectoryperms} {
	    dict set out $word {}
	}
    }
    # TLS-SRP is OpenSSL's and GnuTLS's, crypto engines are OpenSSL's, and
    # Schannel takes no folder of CA files.
    if {![string match OpenSSL* $tls] && ![string match GnuTLS* $tls]} {
	dict set out -tlsauthusername {}
	dict set out -tlsauthpassword {}
    }
    if {![string match OpenSSL* $tls]} {dict set out -sslenginedefault {}}
    if {[string match Schannel* $tls]} {dict set out -capath {}}
    # NTLM through a helper process (ntlm_auth) is libcurl's on Unix only. From
    # 8.8 on libcurl has no such helper and takes the bit as one it ignores.
    if {$::tcl_platform(platform) eq "windows"
	    || ("NTLM" ni $features && ![fwtest::curlAtLeast 8.8])} {
	dict set out -httpauth ntlmwb
	dict set out -proxyauth ntlmwb
    }
    return $out
}

# NTLM that works: wine's SSPI (libcurl's NTLM on Windows) needs Samba's
# ntlm_auth for it.
proc fwtest::hasFeature {word} {
    expr {$word in [curl::versioninfo -features]}
}

if {!$::fwtest::noPackage} {
    testConstraint ntlm [expr {[fwtest::hasFeature NTLM]
	&& !([fwtest::hasFeature SSPI] && [fwtest::underWine])}]
}

proc fwtest::keepBackgroundErrors {} {
    variable backgroundErrors {}
    interp bgerror {} [list lappend ::fwtest::backgroundErrors]
}

# --- servers --------------------------------------------------------------

# Evaluates script in the caller with the sanitizer variables removed from
# the environment, so that child processes run without them.
proc fwtest::withoutSanitizers {script} {
    set saved {}
    foreach name {LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS} {
	if {[info exists ::env($name)]} {
	    lappend saved $name $::env($name)
	    unset ::env($name)
	}
    }
    try {
	uplevel 1 $script
    } finally {
	foreach {name value} $saved {set ::env($name) $value}
    }
}

# Starts a server command in a pipe without the sanitizer environment of
# this process, reads its "PORT n" line (at most timeout ms) and returns
# {port pid chan}.  The pipe stays open: the server exits at end of file.
proc fwtest::startServer {cmd {timeout 10000}} {
    set chan [withoutSanitizers {open |[list {*}$cmd 2>@stderr] r+}]
    set pid [lindex [pid $chan] 0]
    trackPid $pid $chan
    fconfigure $chan -blocking 0 -buffering line -translation lf
    set var [namespace current]::started($chan)
    set $var ""
    fileevent $chan readable [list fwtest::portLine $chan $var]
    set timer [after $timeout [list set $var timeout]]
    vwait $var
    after cancel $timer
    fileevent $chan readable {}
    set result [set $var]
    unset $var
    if {![string is integer -strict $result]} {
	stopPid $pid $chan
	if {$result eq "timeout"} {
	    error "server \"[join $cmd]\" did not print its port within [expr {$timeout / 1000.0}] s"
	}
	error "server \"[join $cmd]\" failed to start: $result"
    }
    return [list $result $pid $chan]
}

proc fwtest::portLine {chan var} {
    if {[catch {gets $chan line} n]} {
	set $var "read error: $n"
	return
    }
    if {$n < 0} {
	if {[eof $chan]} {set $var "it exited before printing its port"}
	return
    }
    if {[regexp {^PORT (\d+)\s*$} $line -> port]} {
	set $var $port
    }
}

proc fwtest::trackPid {pid {chan ""}} {
    variable pids
    lappend pids [list $pid $chan]
}

proc fwtest::stopPid {pid chan} {
    variable pids
    set i [lsearch -exact $pids [list $pid $chan]]
    if {$i >= 0} {set pids [lreplace $pids $i $i]}
    kill $pid TERM
    if {$chan ne ""} {
	# Blocking close reaps the child, which is gone or going.
	catch {fconfigure $chan -blocking 1}
	catch {close $chan}
    }
}

# Ends processes: a signal on Unix (TERM, KILL ...), taskkill on Windows, which
# has no signals.  One that is already gone is no error.
proc fwtest::kill {pids {signal KILL}} {
    foreach pid $pids {
	if {$::tcl_platform(platform) eq "windows"} {
	    catch {exec taskkill /F /PID $pid}
	} else {
	    catch {withoutSanitizers {exec kill -$signal $pid}}
	}
    }
}

# exec of cmd (a list of words, redirections allowed) killed after seconds:
# returns what it printed (standard error with it); an error when the child
# failed or had to be killed.
proc fwtest::execBounded {seconds args} {
    variable bounded
    set chan [open |[list {*}$args 2>@1] r]
    fconfigure $chan -blocking 0
    set bounded(out,$chan) ""
    set bounded($chan) ""
    fileevent $chan readable [list fwtest::boundedRead $chan]
    set timer [after [expr {$seconds * 1000}] [list set [namespace current]::bounded($chan) timeout]]
    vwait [namespace current]::bounded($chan)
    after cancel $timer
    set out [string trimright $bounded(out,$chan) \n]
    set how $bounded($chan)
    unset bounded(out,$chan) bounded($chan)
    if {$how eq "timeout"} {kill [pid $chan]}
    fconfigure $chan -blocking 1
    set failed [catch {close $chan} message]
    if {$how eq "timeout"} {error "killed after $seconds s: $out"}
    if {$failed} {error [string trimright "$out\n$message" \n]}
    return $out
}

proc fwtest::boundedRead {chan} {
    variable bounded
    append bounded(out,$chan) [read $chan]
    if {[eof $chan]} {set bounded($chan) eof}
}

# Text that a Windows program wrote in text mode, with its CR LF line ends
# as LF again (unchanged elsewhere).
proc fwtest::lf {text} {
    if {$::tcl_platform(platform) ne "windows"} {return $text}
    string map [list \r\n \n] $text
}

proc fwtest::httpdStart {} {
    variable httpd
    variable httpdError
    variable here
    if {[llength $httpd]} {return $httpd}
    if {$httpdError ne ""} {error $httpdError}
    if {[catch {
	startServer [list [info nameofexecutable] [file join $here httpd.tcl] -port 0]
    } result]} {
	set httpdError "test HTTP server: $result"
	error $httpdError
    }
    set httpd $result
    return $httpd
}

proc fwtest::port {} {
    return [lindex [httpdStart] 0]
}

proc fwtest::base {} {
    return "http://127.0.0.1:[port]"
}

proc fwtest::url {path} {
    return "[base]/[string trimleft $path /]"
}

proc fwtest::deadPort {} {
    set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    return $port
}

# --- files and data -------------------------------------------------------

proc fwtest::tmpdir {} {
    variable tmp
    if {$tmp ne "" && [file isdirectory $tmp]} {return $tmp}
    set root /tmp
    foreach v {TMPDIR TMP TEMP} {
	if {[info exists ::env($v)] && [file isdirectory $::env($v)]} {
	    set root $::env($v)
	    break
	}
    }
    for {set i 0} {$i < 100} {incr i} {
	set dir [file join $root fwtest-[pid]-[clock clicks]-$i]
	if {![file exists $dir]} {
	    file mkdir $dir
	    set tmp $dir
	    return $tmp
	}
    }
    error "cannot create a temporary folder in $root"
}

proc fwtest::tmpfile {name} {
    return [file join [tmpdir] $name]
}

proc fwtest::b64url {bytes} {
    return [string map {+ - / _ = ""} [binary encode base64 $bytes]]
}

proc fwtest::pattern {n} {
    variable patternBlock
    if {![info exists patternBlock]} {
	set b ""
	for {set i 0} {$i < 256} {incr i} {append b [binary format c $i]}
	set patternBlock $b
    }
    return [string range [string repeat $patternBlock [expr {$n / 256 + 1}]] 0 [expr {$n - 1}]]
}

proc fwtest::readFile {path} {
    set f [open $path rb]
    try {return [read $f]} finally {close $f}
}

proc fwtest::writeFile {path bytes} {
    set f [open $path wb]
    try {puts -nonewline $f $bytes} finally {close $f}
    return $path
}

proc fwtest::wait {ms} {
    set var [namespace current]::waited([incr [namespace current]::waitCount])
    after $ms [list set $var 1]
    vwait $var
    unset $var
}

# --- end of a test file ---------------------------------------------------

proc fwtest::onFinish {script} {
    variable finishScripts
    lappend finishScripts $script
}

proc fwtest::finish {} {
    variable finishScripts
    variable pids
    variable httpd
    variable tmp
    foreach script $finishScripts {
	if {[catch {uplevel #0 $script} msg]} {
	    puts stderr "fwtest::finish: $msg"
	}
    }
    set finishScripts {}
    foreach entry [lreverse $pids] {
	stopPid {*}$entry
    }
    set httpd {}
    if {$tmp ne ""} {
	catch {file delete -force -- $tmp}
	set tmp ""
    }
    set failed $::tcltest::numTests(Failed)
    # A file sourced by runAllTests in the same process must not end it.
    set single $::tcltest::testSingleFile
    tcltest::cleanupTests
    if {!$single} return
    exit [expr {$failed > 0}]
}

if {[file exists [file join $::fwtest::here servers.tcl]]} {
    source [file join $::fwtest::here servers.tcl]
}
