# servers.tcl --
#
#	Local FTP and SSH servers for the tests, each in its own process on an
#	ephemeral port of 127.0.0.1.  Sourced by common.tcl; uses its
#	startServer, trackPid and stopPid, so that fwtest::finish stops
#	whatever is still running.
#
#	fwtest::ftpd start root
#	        serves folder root by anonymous FTP (read only, Unix-style LIST
#	        output), and with write access to user "writer", password
#	        "writer", through tests/ftpd.py (started by tests/hostside.tcl
#	        when FETCHWIRE_TEST_HOSTSIDE names its port); returns the port
#	fwtest::ftpd port          port of the running FTP server
#	fwtest::ftpd url ?path?    "ftp://127.0.0.1:PORT/path" (path as given:
#	                           escape it yourself)
#	fwtest::ftpd stop
#
#	fwtest::sshd start
#	        runs Debian's sshd with its own configuration in a folder of
#	        fwtest::tmpdir: an RSA and an Ed25519 host key, key-only login
#	        of the current user, SFTP.  Returns a dict:
#	          port user dir log privkey pubkey
#	          hostkeyfile   public RSA host key file
#	          hostkeys      dict keytype -> public host key file
#	          otherkeys     dict keytype -> a public key the server does
#	                        not have (for known_hosts mismatches)
#	        keytype is "rsa" or "ed25519".
#	fwtest::sshd info          the dict of the running server
#	fwtest::sshd url path      "sftp://USER@127.0.0.1:PORT/path" (path
#	                           absolute; the server sees the whole file system)
#	fwtest::sshd hostkey ?keytype? ?which?
#	        base64 text of the key blob of the server's host key (which
#	        "server", the default) or of the foreign key ("other")
#	fwtest::sshd knownline ?keytype? ?which?
#	        a known_hosts line "[127.0.0.1]:PORT ssh-rsa BASE64"
#	fwtest::sshd knownhosts file ?keytype? ?which?
#	        writes a known_hosts file holding that one line; returns file
#	fwtest::sshd stop
#
#	fwtest::sshdSkipNote
#	        prints a line "Skipped: ..." that says why the SSH tests are
#	        skipped when the account cannot log in to sshd
#
#	Constraints: ftpd (/usr/bin/python3 can import pyftpdlib) and sshd
#	(/usr/sbin/sshd and ssh-keygen exist, and the account has a login
#	shell that exists: sshd refuses an account without one, also for
#	SFTP, which libcurl reports as code 67).
#
#	Host key types as libcurl reports them: with an RSA key for the server
#	in the known_hosts file libcurl asks for the "ssh-rsa" host key (which
#	this sshd offers again through HostKeyAlgorithms) and reports key type
#	RSA; without one libssh2 picks Ed25519, whose key type libcurl reports
#	with a number above 3.

package require tcltest 2

namespace eval fwtest::servers {
    variable here [file dirname [file normalize [info script]]]
    variable python /usr/bin/python3
    variable sshdBin /usr/sbin/sshd
    variable keygen ""
    variable ftp {}        ;# {port pid chan} of the FTP server
    variable ssh {}        ;# dict of the SSH server, plus shpid and chan
}

# --- availability -------------------------------------------------------

proc fwtest::servers::haveFtpd {} {
    variable python
    if {[info exists ::env(FETCHWIRE_TEST_HOSTSIDE)]} {return 1}
    if {![file executable $python]} {return 0}
    return [expr {![catch {exec $python -c {import pyftpdlib} 2>@1}]}]
}

proc fwtest::servers::haveSshd {} {
    variable sshdBin
    variable keygen
    foreach candidate [list [auto_execok ssh-keygen] /usr/bin/ssh-keygen] {
	if {$candidate ne "" && [file executable [lindex $candidate 0]]} {
	    set keygen [lindex $candidate 0]
	    break
	}
    }
    return [expr {[file executable $sshdBin] && $keygen ne ""}]
}

# Why sshd would refuse this account, or "": it lets in only an account whose
# login shell exists and is executable.
proc fwtest::servers::loginRefusal {} {
    set user [exec id -un]
    if {[catch {exec getent passwd $user} entry]} {
	return ""
    }
    set shell [lindex [split $entry :] 6]
    if {$shell eq ""} {set shell /bin/sh}
    if {[file isfile $shell] && [file executable $shell]} {
	return ""
    }
    return "the account $user has no login shell ($shell is missing or not executable),\
	so sshd refuses it"
}

set fwtest::servers::refusal ""
if {[fwtest::servers::haveSshd]} {
    set fwtest::servers::refusal [fwtest::servers::loginRefusal]
}
tcltest::testConstraint ftpd [fwtest::servers::haveFtpd]
tcltest::testConstraint sshd [expr {[fwtest::servers::haveSshd] && $::fwtest::servers::refusal eq ""}]

proc fwtest::sshdSkipNote {} {
    if {$::fwtest::servers::refusal ne ""} {
	puts "Skipped: the SSH tests, since $::fwtest::servers::refusal"
    }
}

# --- FTP ----------------------------------------------------------------

# A server started by tests/hostside.tcl, whose port FETCHWIRE_TEST_HOSTSIDE
# names (under wine, for the servers that are Linux programs): {port "" chan},
# the server ending when chan closes.
proc fwtest::servers::hostside {what arg} {
    set chan [socket 127.0.0.1 $::env(FETCHWIRE_TEST_HOSTSIDE)]
    fconfigure $chan -buffering line -translation lf
    puts $chan "$what $arg"
    set reply [gets $chan]
    if {![regexp {^PORT (\d+)$} $reply -> port]} {
	close $chan
	error "$what through hostside.tcl: $reply"
    }
    fwtest::trackPid "" $chan
    return [list $port "" $chan]
}

proc fwtest::ftpd {cmd args} {
    variable servers::ftp
    switch -exact -- $cmd {
	start {
	    if {[llength $args] != 1} {
		error "wrong # args: should be \"fwtest::ftpd start root\""
	    }
	    if {[llength $ftp]} {error "the FTP server is already running"}
	    set root [file normalize [lindex $args 0]]
	    if {![file isdirectory $root]} {error "no such folder \"$root\""}
	    if {[info exists ::env(FETCHWIRE_TEST_HOSTSIDE)]} {
		set ftp [servers::hostside ftpd $root]
	    } else {
		set ftp [startServer [list $::fwtest::servers::python \
			[file join $::fwtest::servers::here ftpd.py] $root]]
	    }
	    return [lindex $ftp 0]
	}
	port {
	    if {![llength $ftp]} {error "the FTP server is not running"}
	    return [lindex $ftp 0]
	}
	url {
	    if {![llength $ftp]} {error "the FTP server is not running"}
	    set path [lindex $args 0]
	    return "ftp://127.0.0.1:[lindex $ftp 0]/[string trimleft $path /]"
	}
	stop {
	    if {[llength $ftp]} {
		lassign $ftp port pid chan
		set ftp {}
		stopPid $pid $chan
	    }
	    return
	}
	default {
	    error "bad subcommand \"$cmd\": must be start, port, url or stop"
	}
    }
}

# --- SSH ----------------------------------------------------------------

# Runs ssh-keygen to make a key pair without a passphrase at path.
proc fwtest::servers::keypair {type path} {
    variable keygen
    set opts [list -q -t $type -N "" -C fwtest -f $path]
    if {$type eq "rsa"} {lappend opts -b 2048}
    exec $keygen {*}$opts </dev/null 2>@1
    return $path
}

# The "type base64" words of a public key file.
proc fwtest::servers::pubWords {file} {
    set f [open $file r]
    set line [string trim [gets $f]]
    close $f
    return [lrange [split $line " "] 0 1]
}

proc fwtest::servers::writeConfig {dir port user} {
    set f [open [file join $dir sshd_config] w]
    puts $f [join [list \
	    "ListenAddress 127.0.0.1" \
	    "Port $port" \
	    "HostKey [file join $dir host_rsa]" \
	    "HostKey [file join $dir host_ed25519]" \
	    "HostKeyAlgorithms +ssh-rsa" \
	    "AuthorizedKeysFile [file join $dir authorized_keys]" \
	    "AllowUsers $user" \
	    "PubkeyAuthentication yes" \
	    "PasswordAuthentication no" \
	    "KbdInteractiveAuthentication no" \
	    "PermitRootLogin prohibit-password" \
	    "StrictModes no" \
	    "UsePAM no" \
	    "UseDNS no" \
	    "PidFile [file join $dir sshd.pid]" \
	    "Subsystem sftp internal-sftp" \
	    "LogLevel VERBOSE"] \n]
    close $f
}

# sshd -D runs under a small shell that prints "PORT n" once sshd has
# logged that it listens (the form fwtest::startServer waits for), and
# that kills sshd when its own standard input ends, so sshd never
# outlives the test process.  Arguments: log file, port, sshd command.
set fwtest::servers::watchdog {
    log=$1 port=$2
    shift 2
    "$@" </dev/null >/dev/null 2>>"$log" &
    p=$!
    exec 3<&0
    ( cat <&3 >/dev/null; kill $p 2>/dev/null ) >/dev/null 2>&1 &
    exec 3<&-
    while kill -0 $p 2>/dev/null; do
	if grep -q "Server listening" "$log"; then
	    echo "PORT $port"
	    break
	fi
	sleep 0.05
    done
    wait $p
}

proc fwtest::servers::sshdStart {} {
    variable ssh
    variable sshdBin
    variable watchdog
    if {[llength $ssh]} {error "the SSH server is already running"}

    # sshd refuses to start without its privilege separation folder.
    if {![file isdirectory /run/sshd]} {
	catch {file mkdir /run/sshd; file attributes /run/sshd -permissions 0755}
    }

    set n 0
    while {[file exists [set dir [fwtest::tmpfile sshd-$n]]]} {incr n}
    file mkdir $dir
    file attributes $dir -permissions 0700
    set log [file join $dir sshd.log]

    set user [exec id -un]
    keypair rsa [file join $dir host_rsa]
    keypair ed25519 [file join $dir host_ed25519]
    keypair rsa [file join $dir other_rsa]
    keypair ed25519 [file join $dir other_ed25519]
    keypair ed25519 [file join $dir client]
    file copy -force [file join $dir client.pub] [file join $dir authorized_keys]

    # A port is only known to be free when probed; another process may take
    # it before sshd binds it, so try a few.
    set server {}
    for {set attempt 0} {$attempt < 5} {incr attempt} {
	set port [fwtest::deadPort]
	writeConfig $dir $port $user
	fwtest::writeFile $log ""
	if {![catch {
	    fwtest::startServer [list /bin/sh -c $watchdog sh $log $port \
		    $sshdBin -D -e -f [file join $dir sshd_config]]
	} server]} break
	set failure $server
	set server {}
    }
    if {![llength $server]} {
	set text ""
	catch {set text [string trim [fwtest::readFile $log]]}
	error "cannot start sshd: $failure\n$text"
    }
    lassign $server port shpid chan
    set info [dict create \
	    port $port user $user dir $dir log $log \
	    privkey [file join $dir client] pubkey [file join $dir client.pub] \
	    hostkeyfile [file join $dir host_rsa.pub] \
	    hostkeys [dict create rsa [file join $dir host_rsa.pub] \
		ed25519 [file join $dir host_ed25519.pub]] \
	    otherkeys [dict create rsa [file join $dir other_rsa.pub] \
		ed25519 [file join $dir other_ed25519.pub]]]
    set ssh [dict merge $info [dict create shpid $shpid chan $chan]]
    fwtest::onFinish fwtest::servers::sshdCleanup
    return $info
}

proc fwtest::servers::sshdInfo {} {
    variable ssh
    if {![llength $ssh]} {error "the SSH server is not running"}
    return [dict remove $ssh shpid chan]
}

proc fwtest::servers::keyFile {keytype which} {
    set info [sshdInfo]
    switch -exact -- $which {
	server {set key hostkeys}
	other {set key otherkeys}
	default {error "bad key \"$which\": must be server or other"}
    }
    if {![dict exists $info $key $keytype]} {
	error "bad key type \"$keytype\": must be rsa or ed25519"
    }
    return [dict get $info $key $keytype]
}

proc fwtest::servers::sshdCleanup {} {
    variable ssh
    if {![llength $ssh]} return
    set dir [dict get $ssh dir]
    # sshd itself by the pid it recorded; the shell's end of input stops it
    # as well.
    if {![catch {string trim [fwtest::readFile [file join $dir sshd.pid]]} pid]
	    && [string is integer -strict $pid]} {
	catch {exec kill -TERM $pid}
    }
    fwtest::stopPid [dict get $ssh shpid] [dict get $ssh chan]
    set ssh {}
    catch {file delete -force -- $dir}
}

proc fwtest::sshd {cmd args} {
    switch -exact -- $cmd {
	start {
	    if {[llength $args]} {
		error "wrong # args: should be \"fwtest::sshd start\""
	    }
	    return [servers::sshdStart]
	}
	info {
	    return [servers::sshdInfo]
	}
	url {
	    set info [servers::sshdInfo]
	    set path [lindex $args 0]
	    return "sftp://[dict get $info user]@127.0.0.1:[dict get $info port]/[string trimleft $path /]"
	}
	hostkey {
	    lassign $args keytype which
	    if {$keytype eq ""} {set keytype rsa}
	    if {$which eq ""} {set which server}
	    return [lindex [servers::pubWords [servers::keyFile $keytype $which]] 1]
	}
	knownline {
	    lassign $args keytype which
	    if {$keytype eq ""} {set keytype rsa}
	    if {$which eq ""} {set which server}
	    set port [dict get [servers::sshdInfo] port]
	    return "\[127.0.0.1\]:$port [join [servers::pubWords [servers::keyFile $keytype $which]]]"
	}
	knownhosts {
	    if {[llength $args] < 1 || [llength $args] > 3} {
		error "wrong # args: should be \"fwtest::sshd knownhosts file ?keytype? ?which?\""
	    }
	    set file [lindex $args 0]
	    set line [sshd knownline {*}[lrange $args 1 end]]
	    set f [open $file w]
	    puts $f $line
	    close $f
	    return $file
	}
	stop {
	    servers::sshdCleanup
	    return
	}
	default {
	    error "bad subcommand \"$cmd\": must be start, info, url, hostkey, knownline, knownhosts or stop"
	}
    }
}
