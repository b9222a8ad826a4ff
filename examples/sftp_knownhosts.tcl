#!/usr/bin/env tclsh
# sftp_knownhosts.tcl --
#
#	Downloads one file by SFTP after checking the server's host key
#	against a known_hosts file.  libcurl compares the key with the file;
#	the key procedure sees its verdict and decides: a key that matches is
#	accepted, a key that differs is refused, and a key that the file does
#	not hold yet is refused, or with -add accepted and written to the file.
#	The key's SHA256 fingerprint is printed the way ssh-keygen -l prints it
#	where tcllib's sha256 package is at hand (tcllib 1.21 does not load in
#	Tcl 9).
#
# Usage: tclsh sftp_knownhosts.tcl ?-add? URL KNOWN_HOSTS PRIVATE_KEY PUBLIC_KEY OUTFILE
#	URL		sftp://user@host[:port]/absolute/path
#	KNOWN_HOSTS	the known_hosts file to check against (and add to)
#	PRIVATE_KEY, PUBLIC_KEY
#			the key pair to log in with
#	OUTFILE		where the downloaded file is saved

package require Fetchwire
set haveSha256 [expr {![catch {package require sha256}]}]

set add 0
if {[lindex $argv 0] eq "-add"} {
    set add 1
    set argv [lrange $argv 1 end]
}
if {[llength $argv] != 5} {
    puts stderr "usage: [file tail [info script]] ?-add? URL KNOWN_HOSTS PRIVATE_KEY PUBLIC_KEY OUTFILE"
    exit 2
}
lassign $argv url knownHosts privateKey publicKey outFile

# knownKey and foundKey are {type key} lists (knownKey empty when the file
# has no key for the host); match is "match", "mismatch" or "missing".
# Answers 0 (accept and add to the file), 1 (accept) or 2 (refuse).
proc checkHostKey {knownKey foundKey match} {
    global add haveSha256
    if {$haveSha256} {
	set digest [sha2::sha256 -bin [lindex $foundKey 1]]
	puts "host key SHA256:[string trimright [binary encode base64 $digest] =]"
    }
    switch -- $match {
	match {
	    puts "known_hosts: match"
	    return 1
	}
	missing {
	    if {$add} {
		puts "known_hosts: missing, accepted and added"
		return 0
	    }
	    puts "known_hosts: missing, rejected (give -add to accept it)"
	    return 2
	}
	default {
	    puts "known_hosts: [string toupper $match], rejected"
	    return 2
	}
    }
}

set h [curl::init]
$h configure -url $url -file $outFile \
    -sshauthtypes publickey \
    -sshprivatekeyfile $privateKey -sshpublickeyfile $publicKey \
    -sshknownhosts $knownHosts -sshkeyproc checkHostKey \
    -connecttimeout 30
set code [catch {$h perform} result]
$h cleanup

if {$code} {
    file delete $outFile
    puts "transfer failed: [curl::easystrerror $result]"
    exit 1
}
puts "saved [file size $outFile] bytes to $outFile"
