# wsecho.tcl --
#
#	A websocket echo server for the tests, with tcllib's websocket server side
#	on 127.0.0.1: answers each text or binary message with "echo: " and the
#	message.  Prints "PORT n" first and exits at the end of its standard input.
package require websocket
proc echo {sock type msg} {
    if {$type in {text binary}} {
	websocket::send $sock $type "echo: $msg"
    }
}
proc accept {sock addr port} {
    fconfigure $sock -translation {auto crlf} -blocking 1
    gets $sock request
    set headers {}
    while {[gets $sock line] > 0} {
	set colon [string first : $line]
	lappend headers [string trim [string range $line 0 $colon-1]] \
	    [string trim [string range $line $colon+1 end]]
    }
    set path [lindex $request 1]
    if {[websocket::test $::srv $sock $path $headers]} {
	websocket::upgrade $sock
    } else {
	puts -nonewline $sock "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
	close $sock
    }
}
set srv [socket -server accept -myaddr 127.0.0.1 0]
websocket::server $srv
websocket::live $srv /echo echo
puts "PORT [lindex [fconfigure $srv -sockname] 2]"
flush stdout
fileevent stdin readable {if {[gets stdin line] < 0} exit}
vwait forever
