# tlsd.tcl --
#
#	A small HTTPS server for the tests: tcl-tls on 127.0.0.1, one answer per
#	connection.  Prints "PORT n" first and exits at the end of its standard
#	input.
#
#	    tclsh tlsd.tcl -certfile F -keyfile F -cafile F -require 0|1
#
#	Every request gets 200 text/plain with the body "client NAME" (the
#	subject of the certificate the client showed, "client none" without one)
#	and "version V" (the TLS version agreed, such as TLSv1.3).

package require tls

array set option {-require 0}
array set option $argv

# A client that gives up on the handshake (a certificate it refuses) is no error of the server.
interp bgerror {} {apply {args {}}}

# The TLS version agreed (TLSv1.3): tls 1.8 gives it as "protocol", its "version" being the
# certificate's; older releases give it as "version".
proc protocol {status} {
    if {[dict exists $status protocol]} {
	return [dict get $status protocol]
    }
    return [dict get $status version]
}

proc accept {chan addr port} {
    fconfigure $chan -blocking 1 -translation {auto crlf}
    if {[catch {
	while {[gets $chan line] > 0} {}
	set status [tls::status $chan]
	set client none
	if {[dict exists $status subject]} {
	    set client [dict get $status subject]
	}
	set body "client $client\nversion [protocol $status]\n"
	fconfigure $chan -translation {auto binary}
	puts -nonewline $chan "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length:\
	    [string length $body]\r\nConnection: close\r\n\r\n$body"
	flush $chan
    }]} {
	# A failed handshake: the client sees the connection end.
    }
    catch {close $chan}
}

set server [tls::socket -server accept -myaddr 127.0.0.1 -certfile $option(-certfile) \
    -keyfile $option(-keyfile) -cafile $option(-cafile) -require $option(-require) \
    -request 1 0]
puts "PORT [lindex [fconfigure $server -sockname] 2]"
flush stdout
fileevent stdin readable {if {[gets stdin line] < 0} exit}
vwait forever
