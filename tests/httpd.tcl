# httpd.tcl --
#
#	A small HTTP/1.1 server for the test suite, in plain Tcl 8.6.
#
#	Usage: tclsh httpd.tcl ?-port N? ?-forever 1?
#	        N = 0, the default, picks a free port
#
#	Listens on 127.0.0.1 only, prints "PORT <n>" as its first line on standard
#	output and serves until it is killed or its standard input reaches end of
#	file, so it never outlives the process that started it.  With -forever 1
#	(what "make serve" runs) it ignores its standard input and serves until it
#	is interrupted.  Event driven and
#	non-blocking: many connections at once, keep-alive (every response has a
#	Content-Length or is chunked), "Connection: close" and HTTP/1.0 close the
#	connection after the response.  Request bodies are read by Content-Length
#	or chunked; "Expect: 100-continue" is answered with "100 Continue" unless
#	the route refuses first.  A malformed request closes only its connection.
#	A HEAD request gets the headers of the same GET without the body.
#
#	Routes (any method unless stated; N, K, MS are decimal numbers):
#	  /                     200 text/plain, a greeting and a few routes to try.
#	  /echo                 200 text/plain; the body is the raw request exactly
#	                        as received: request line, header lines, blank line
#	                        and body bytes (chunked bodies with their framing).
#	  /json                 200 application/json (UTF-8): {"method": M, "query": {...}, "form":
#	                        {...}} with the query's pairs and those of a body of type
#	                        application/x-www-form-urlencoded, in order (UTF-8).
#	  /upload               200 application/octet-stream with the received (decoded)
#	                        body bytes, plus "X-Received-Length: N".
#	  /status/N             status N, body "status N" (no body for 1xx, 204, 304).
#	  /bytes/N              N bytes, byte i = i % 256, application/octet-stream.
#	  /chunked/N?chunk=K    the same N bytes, Transfer-Encoding: chunked, chunks of
#	                        K bytes (default 1000).
#	  /redirect/N           302, Location: /redirect/N-1; /redirect/0 is 200 "done".
#	  /redirect/loop        302, Location: /redirect/loop.
#	  /cookies/set?n=v&...  200 "ok", one "Set-Cookie: n=v" per pair (names and
#	                        values are percent-decoded, so %3B gives attributes).
#	  /cookies              200, body = the request's Cookie header value ("" if
#	                        none; several Cookie headers are joined with "; ").
#	  /raw?data=B64URL      writes exactly the decoded bytes, then closes.
#	  /raw/NAME             the same for a canned response of the table rawTable
#	                        below (unknown NAME: 404).
#	  /slow/N?piece=K&delay=MS
#	                        headers at once with Content-Length N, then the N bytes
#	                        of /bytes/N, K bytes (default 100) every MS ms (default
#	                        100).
#	  /delay/MS             waits MS ms, then 200 "ok".
#	  /auth/basic?user=U&pass=P
#	                        401 with 'WWW-Authenticate: Basic realm="fw"' unless the
#	                        request carries Basic credentials U:P (U and P
#	                        default to "user" and "pass"); then 200
#	                        "authenticated", or the received body (and
#	                        X-Received-Length) when the request had a non-empty body.
#	                        Without 100-continue the body is read before the 401 and
#	                        the connection stays open; with 100-continue the 401 is
#	                        sent at once (no 100), with "Connection: close".
#	  /auth/offer           always 401 with 'WWW-Authenticate: Basic realm="fw"' and
#	                        'WWW-Authenticate: NTLM'; the body is the request's
#	                        Authorization header value ("" if none).
#	  /headers/N            200 "ok" with N extra headers "X-H-i: i", i = 1 .. N.
#	  /longheader/N         200 "ok" with one header "X-Long: " + N bytes of "x".
#	  /close-mid/N          Content-Length N, sends the first N/2 bytes, closes.
#	  /close-mid-chunked/N  chunked; sends one chunk with the first N/2 bytes, closes
#	                        without the last chunk.
#	  /announce/N?length=L  Content-Length L (default 1500000000), sends the first N
#	                        bytes of /bytes/N, closes.
#	  /garbage              a garbage status line, then closes.
#	  /hang                 never answers; closes after 30 s.
#	  anything else         404 "not found".

namespace eval httpd {
    variable conn           ;# conn($chan,field): per-connection state
    array set conn {}
    variable maxHead 1048576 ;# largest request head accepted
    variable pattern        ;# 256 KiB of the sequence byte i = i % 256
    set block ""
    for {set i 0} {$i < 256} {incr i} {append block [binary format c $i]}
    set pattern [string repeat $block 1024]
    unset block i
    variable reasons {
	100 Continue 101 {Switching Protocols} 200 OK 201 Created 202 Accepted
	203 {Non-Authoritative Information} 204 {No Content} 206 {Partial Content}
	301 {Moved Permanently} 302 Found 303 {See Other} 304 {Not Modified}
	305 {Use Proxy} 307 {Temporary Redirect} 308 {Permanent Redirect}
	400 {Bad Request} 401 Unauthorized 403 Forbidden 404 {Not Found}
	405 {Method Not Allowed} 408 {Request Timeout} 411 {Length Required}
	413 {Payload Too Large} 417 {Expectation Failed} 431 {Request Header Fields Too Large}
	500 {Internal Server Error} 501 {Not Implemented} 502 {Bad Gateway}
	503 {Service Unavailable} 504 {Gateway Timeout}
    }
    # Canned responses of /raw/NAME.
    variable rawTable {
	ok        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
	http10    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody until close"
	nolength  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbody until close"
	lf        "HTTP/1.1 200 OK\nContent-Type: text/plain\nX-Lf: yes\nContent-Length: 2\n\nok"
	dup       "HTTP/1.1 200 OK\r\nX-Dup: one\r\nX-Dup: two\r\nX-Dup: three\r\nContent-Length: 2\r\n\r\nok"
	spaces    "HTTP/1.1 200 OK\r\nX-Spaces:    padded value   \r\nX-Tab:\tvalue\r\nContent-Length: 2\r\n\r\nok"
	empty     "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Empty-Space: \r\nContent-Length: 2\r\n\r\nok"
	crcr      "HTTP/1.1 200 OK\r\nX-Cr: value\r\r\r\nContent-Length: 2\r\n\r\nok"
	colons    "HTTP/1.1 200 OK\r\nX-Colons: a: b: c\r\nX-Url: http://h:1/p\r\nContent-Length: 2\r\n\r\nok"
	folded    "HTTP/1.1 200 OK\r\nX-Folded: first\r\n  second\r\nContent-Length: 2\r\n\r\nok"
	case      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-MiXeD-CaSe: Value\r\ncontent-length: 2\r\n\r\nok"
	cookies   "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/; HttpOnly\r\nContent-Length: 2\r\n\r\nok"
	status999 "HTTP/1.1 999 Custom Reason\r\nContent-Length: 2\r\n\r\nok"
	noreason  "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"
	short     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"
	empty200  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
	binary    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\n\x00\x01\xfe\xff"
	chunkext  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
	nocolon   "HTTP/1.1 200 OK\r\nX-Good: yes\r\nno colon here\r\nContent-Length: 2\r\n\r\nok"
    }
}

proc httpd::log {msg} {
    if {[info exists ::env(FWTEST_HTTPD_LOG)]} {
	catch {puts stderr "httpd: $msg"}
    }
}

# Errors from background flushes or callbacks never stop the server.
proc bgerror {msg} {
    httpd::log "background error: $msg"
}

# --- connection life ------------------------------------------------------

proc httpd::accept {chan addr port} {
    variable conn
    fconfigure $chan -blocking 0 -translation binary -buffering full -buffersize 65536
    set conn($chan,buf) ""
    set conn($chan,busy) 0
    set conn($chan,timers) {}
    set conn($chan,closing) 0
    set conn($chan,eof) 0
    resetRequest $chan
    fileevent $chan readable [list httpd::readable $chan]
}

# Per-request parser state.
proc httpd::resetRequest {chan} {
    variable conn
    set conn($chan,stage) head     ;# head, body, ready
    set conn($chan,req) {}
}

proc httpd::shut {chan} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    foreach id $conn($chan,timers) {after cancel $id}
    array unset conn $chan,*
    catch {fileevent $chan readable {}}
    catch {fileevent $chan writable {}}
    catch {close $chan}
}

# Closes after everything written so far has gone out.  The write side is
# shut first and what the client still sends is read and dropped, so that
# unread input does not make the kernel reset the connection before the
# client has seen the response.
proc httpd::finishAndClose {chan} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    set conn($chan,closing) 1
    set conn($chan,busy) 1
    if {[catch {flush $chan}]} {shut $chan; return}
    fileevent $chan writable [list httpd::closeWhenFlushed $chan]
    # A client that never reads does not keep the connection forever.
    addTimer $chan 60000 [list httpd::shut $chan]
}

proc httpd::closeWhenFlushed {chan} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    if {[catch {flush $chan}] || [catch {chan pending output $chan} n]} {shut $chan; return}
    if {$n > 0} return
    fileevent $chan writable {}
    if {[catch {close $chan write}]} {shut $chan; return}
    fileevent $chan readable [list httpd::drain $chan]
    addTimer $chan 5000 [list httpd::shut $chan]
}

proc httpd::drain {chan} {
    if {[catch {read $chan} data] || [eof $chan]} {shut $chan}
}

proc httpd::addTimer {chan ms script} {
    variable conn
    set id [after $ms $script]
    lappend conn($chan,timers) $id
    return $id
}

proc httpd::readable {chan} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    if {[catch {read $chan} data]} {shut $chan; return}
    append conn($chan,buf) $data
    if {[eof $chan]} {
	# The client is gone or has shut its sending side: requests that
	# are complete already are still answered, then the connection
	# closes.
	fileevent $chan readable {}
	set conn($chan,eof) 1
	if {$conn($chan,closing)} return
	if {!$conn($chan,busy)} {
	    if {[catch {process $chan} msg]} {log "process: $msg"; shut $chan; return}
	    if {[info exists conn($chan,busy)] && !$conn($chan,busy)} {shut $chan}
	}
	return
    }
    if {!$conn($chan,busy)} {
	if {[catch {process $chan} msg]} {
	    log "process: $msg"
	    shut $chan
	}
    }
}

# Parses and answers as many complete requests as the buffer holds, one
# after another; stops while a response is still being produced.
proc httpd::process {chan} {
    variable conn
    while {[info exists conn($chan,buf)] && !$conn($chan,busy)} {
	if {$conn($chan,stage) eq "head"} {
	    if {![parseHead $chan]} return
	}
	if {$conn($chan,stage) eq "body"} {
	    if {![readBody $chan]} return
	}
	if {![info exists conn($chan,buf)]} return
	set req $conn($chan,req)
	set used [dict get $req used]
	dict set req raw [string range $conn($chan,buf) 0 [expr {$used - 1}]]
	set conn($chan,buf) [string range $conn($chan,buf) $used end]
	resetRequest $chan
	dispatch $chan $req
    }
}

proc httpd::badRequest {chan status text} {
    sendSimple $chan $status $text {} close
}

# Returns 1 when a whole request head was parsed.
proc httpd::parseHead {chan} {
    variable conn
    variable maxHead
    # The buffer is a byte array and must stay one (text searches would
    # turn it into a string and make every later append costly), so the
    # head is looked for in a copy of its start.
    set buf [string range $conn($chan,buf) 0 [expr {$maxHead + 4}]]
    # Blank lines before a request line are tolerated.
    set start 0
    while {[string index $buf $start] in {"\r" "\n"}} {incr start}
    set end [string first "\r\n\r\n" $buf $start]
    set sep 4
    set lfEnd [string first "\n\n" $buf $start]
    if {$lfEnd >= 0 && ($end < 0 || $lfEnd < $end)} {set end $lfEnd; set sep 2}
    if {$end < 0} {
	if {[string length $conn($chan,buf)] > $maxHead} {
	    badRequest $chan 431 "request head too large"
	}
	return 0
    }
    set head [string range $buf $start [expr {$end - 1}]]
    set lines [split [string map {"\r\n" "\n"} $head] "\n"]
    set reqLine [lindex $lines 0]
    if {![regexp {^([!#$%&'*+.^_`|~0-9A-Za-z-]+) (\S+) HTTP/(\d)\.(\d)$} $reqLine -> method target major minor]} {
	badRequest $chan 400 "bad request line"
	return 0
    }
    set headers {}
    foreach line [lrange $lines 1 end] {
	if {[regexp {^[ \t]} $line] && [llength $headers]} {
	    # Folded continuation of the previous header.
	    lset headers end [string cat [lindex $headers end] " " [string trim $line]]
	    continue
	}
	set colon [string first : $line]
	if {$colon <= 0} {
	    badRequest $chan 400 "bad header line"
	    return 0
	}
	lappend headers [string tolower [string range $line 0 [expr {$colon - 1}]]] \
	    [string trim [string range $line [expr {$colon + 1}] end] " \t"]
    }
    set path $target
    set query ""
    regexp {^([^?]*)\?(.*)$} $target -> path query
    set req [dict create method $method target $target path $path \
		 query [parseQuery $query] version $major.$minor headers $headers \
		 headEnd [expr {$end + $sep}] body "" chunked 0 length 0 hasBody 0]
    set te [string tolower [header $req transfer-encoding]]
    set cl [header $req content-length]
    if {$te ne "" && $te ne "identity"} {
	if {[lindex [split $te ", "] end] ne "chunked"} {
	    badRequest $chan 501 "unsupported transfer coding"
	    return 0
	}
	dict set req chunked 1
	dict set req hasBody 1
    } elseif {$cl ne ""} {
	if {![string is digit -strict $cl] || [string length $cl] > 15} {
	    badRequest $chan 400 "bad content length"
	    return 0
	}
	dict set req length [scan $cl %lld]
	dict set req hasBody 1
    }
    # Keep-alive: HTTP/1.1 unless "Connection: close"; HTTP/1.0 never.
    set connHdr [string tolower [header $req connection]]
    dict set req close [expr {"$major.$minor" ne "1.1" || "close" in [split $connHdr ", "]}]
    dict set req chunkPos [dict get $req headEnd]
    set conn($chan,req) $req
    set conn($chan,stage) body
    set needBody [expr {[dict get $req chunked] || [dict get $req length] > 0}]
    if {$needBody && [string equal -nocase [header $req expect] 100-continue]
	    && "$major.$minor" eq "1.1"} {
	if {[refuseEarly $chan $req]} {return 0}
	# The body may be there already (a client that did not wait).
	if {[string length $conn($chan,buf)] <= [dict get $req headEnd]} {
	    if {[catch {puts -nonewline $chan "HTTP/1.1 100 Continue\r\n\r\n"; flush $chan}]} {
		shut $chan
		return 0
	    }
	}
    }
    return 1
}

# Returns 1 when the body of the current request is complete.
proc httpd::readBody {chan} {
    variable conn
    set req $conn($chan,req)
    if {![dict get $req chunked]} {
	set start [dict get $req headEnd]
	set len [dict get $req length]
	if {[string length $conn($chan,buf)] < $start + $len} {return 0}
	dict set req body [string range $conn($chan,buf) $start [expr {$start + $len - 1}]]
	dict set req used [expr {$start + $len}]
	set conn($chan,req) $req
	set conn($chan,stage) ready
	return 1
    }
    # Chunked: decode from where the last call stopped.  The record is
    # taken out of the array first so that the body grows in place.
    set conn($chan,req) {}
    set buf $conn($chan,buf)
    set pos [dict get $req chunkPos]
    set body [dict get $req body]
    dict set req body ""
    while 1 {
	# Size and trailer lines are searched in a small copy (see parseHead).
	set win [string range $buf $pos [expr {$pos + 8191}]]
	set eol [string first "\n" $win]
	if {$eol < 0} {
	    if {[string length $win] > 8191} {
		badRequest $chan 400 "chunk line too long"
		return 0
	    }
	    break
	}
	set line [string trimright [string range $win 0 [expr {$eol - 1}]] "\r"]
	incr eol $pos
	if {[dict exists $req inTrailer]} {
	    set pos [expr {$eol + 1}]
	    if {$line eq ""} {
		dict unset req inTrailer
		dict set req body $body
		dict set req used $pos
		set conn($chan,req) $req
		set conn($chan,stage) ready
		return 1
	    }
	    continue
	}
	set sizeText [string trim [lindex [split $line ";"] 0]]
	if {![regexp {^[0-9A-Fa-f]{1,15}$} $sizeText]} {
	    badRequest $chan 400 "bad chunk size"
	    return 0
	}
	set size [scan $sizeText %llx]
	if {$size == 0} {
	    dict set req inTrailer 1
	    set pos [expr {$eol + 1}]
	    continue
	}
	set dataStart [expr {$eol + 1}]
	if {[string length $buf] < $dataStart + $size + 2} break
	append body [string range $buf $dataStart [expr {$dataStart + $size - 1}]]
	set after [string range $buf [expr {$dataStart + $size}] [expr {$dataStart + $size + 1}]]
	if {$after eq "\r\n"} {
	    set pos [expr {$dataStart + $size + 2}]
	} elseif {[string index $after 0] eq "\n"} {
	    set pos [expr {$dataStart + $size + 1}]
	} else {
	    badRequest $chan 400 "bad chunk end"
	    return 0
	}
    }
    dict set req chunkPos $pos
    dict set req body $body
    set conn($chan,req) $req
    return 0
}

# --- request helpers --------------------------------------------------------

# All values of a request header (name in lower case), in order.
proc httpd::headerList {req name} {
    set values {}
    foreach {k v} [dict get $req headers] {
	if {$k eq $name} {lappend values $v}
    }
    return $values
}

# The values joined into one, as a list-valued header allows.
proc httpd::header {req name} {
    return [join [headerList $req $name] ", "]
}

proc httpd::pctDecode {text} {
    set text [string map {+ " "} $text]
    set out ""
    while {[regexp -indices {%([0-9A-Fa-f]{2})} $text all hex]} {
	lassign $all s e
	append out [string range $text 0 [expr {$s - 1}]]
	append out [binary format H2 [string range $text {*}$hex]]
	set text [string range $text [expr {$e + 1}] end]
    }
    return [append out $text]
}

# Query pairs in order, as a flat list (names may repeat).
proc httpd::parseQuery {query} {
    set pairs {}
    foreach part [split $query &] {
	if {$part eq ""} continue
	set eq [string first = $part]
	if {$eq < 0} {
	    lappend pairs [pctDecode $part] ""
	} else {
	    lappend pairs [pctDecode [string range $part 0 [expr {$eq - 1}]]] \
		[pctDecode [string range $part [expr {$eq + 1}] end]]
	}
    }
    return $pairs
}

# A JSON string of bytes that are UTF-8 text already.
proc httpd::jsonString {bytes} {
    set out \"
    foreach char [split $bytes ""] {
	if {$char in {\" \\}} {
	    append out \\ $char
	} elseif {[scan $char %c] < 32} {
	    append out [format \\u%04x [scan $char %c]]
	} else {
	    append out $char
	}
    }
    return [append out \"]
}

proc httpd::jsonObject {pairs} {
    set members {}
    foreach {name value} $pairs {
	lappend members "[jsonString $name]: [jsonString $value]"
    }
    return "{[join $members {, }]}"
}

proc httpd::qget {req name default} {
    set value $default
    foreach {k v} [dict get $req query] {
	if {$k eq $name} {set value $v; break}
    }
    return $value
}

proc httpd::qnum {req name default} {
    set v [qget $req $name $default]
    if {![string is digit -strict $v]} {return $default}
    return [scan $v %lld]
}

# The bytes off .. off+len-1 of the endless sequence byte i = i % 256.
proc httpd::patternBytes {off len} {
    variable pattern
    set plen [string length $pattern]
    set out ""
    set s [expr {$off % 256}]
    while {$len > 0} {
	set n [expr {min($len, $plen - $s)}]
	append out [string range $pattern $s [expr {$s + $n - 1}]]
	incr len -$n
	set s 0
    }
    return $out
}

proc httpd::b64urlDecode {text} {
    set text [string map {- + _ / " " "" "\n" "" "\r" ""} $text]
    set text [string trimright $text =]
    switch [expr {[string length $text] % 4}] {
	2 {append text ==}
	3 {append text =}
	1 {error "bad base64url length"}
    }
    return [binary decode base64 -strict $text]
}

# --- writing responses ------------------------------------------------------

proc httpd::statusLine {status} {
    variable reasons
    set reason Status
    if {[dict exists $reasons $status]} {set reason [dict get $reasons $status]}
    return "HTTP/1.1 $status $reason\r\n"
}

# Writes the status line and headers.  headers is a flat name/value list.
proc httpd::writeHead {chan status headers} {
    set out [statusLine $status]
    foreach {k v} $headers {append out "$k: $v\r\n"}
    append out "\r\n"
    puts -nonewline $chan $out
}

# Ends a response: flush, then read the next request or close.
proc httpd::done {chan close} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    if {$close} {
	finishAndClose $chan
	return
    }
    if {[catch {flush $chan}]} {shut $chan; return}
    set conn($chan,busy) 0
    if {$conn($chan,eof)} {
	# The client sends no more: answer what is buffered, then close.
	if {[catch {process $chan} msg]} {log "process: $msg"; shut $chan; return}
	if {[info exists conn($chan,busy)] && !$conn($chan,busy)} {finishAndClose $chan}
	return
    }
    # Pipelined requests already buffered are answered from the event loop.
    if {[string length $conn($chan,buf)]} {
	after idle [list httpd::resume $chan]
    }
}

proc httpd::resume {chan} {
    variable conn
    if {![info exists conn($chan,buf)] || $conn($chan,busy)} return
    if {[catch {process $chan} msg]} {log "process: $msg"; shut $chan}
}

# A complete response with a Content-Length body.  mode is "" or "close".
proc httpd::send {chan req status headers body {mode ""}} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    set close [expr {$mode eq "close" || ([dict size $req] && [dict get $req close])}]
    set noBody [expr {$status < 200 || $status in {204 304}}]
    if {!$noBody} {lappend headers Content-Length [string length $body]}
    if {$close} {lappend headers Connection close}
    set conn($chan,busy) 1
    if {[catch {
	writeHead $chan $status $headers
	if {!$noBody && !([dict size $req] && [dict get $req method] eq "HEAD")} {
	    puts -nonewline $chan $body
	}
    }]} {
	shut $chan
	return
    }
    done $chan $close
}

proc httpd::sendSimple {chan status text {req {}} {mode ""}} {
    send $chan $req $status {Content-Type text/plain} $text $mode
}

# Streams count bytes of the pattern, starting at offset 0, as the body
# of a response whose head was written; chunk > 0 frames the bytes as
# chunks of that size.  Data is produced while the socket drains, so
# large bodies never sit in memory whole.
proc httpd::stream {chan req count chunk} {
    variable conn
    set conn($chan,busy) 1
    set conn($chan,stream) [list 0 $count $chunk [dict get $req close]]
    fileevent $chan writable [list httpd::streamMore $chan]
}

proc httpd::streamMore {chan} {
    variable conn
    if {![info exists conn($chan,stream)]} return
    lassign $conn($chan,stream) off count chunk close
    if {[catch {
	if {[chan pending output $chan] > 262144} {
	    flush $chan
	    return
	}
	set n [expr {min(262144, $count - $off)}]
	if {$chunk > 0 && $n > 0} {
	    # Whole chunks only, except the last one.
	    set n [expr {max($chunk, $n - $n % $chunk)}]
	    set n [expr {min($n, $count - $off)}]
	}
	set data [patternBytes $off $n]
	if {$chunk > 0} {
	    set out ""
	    for {set i 0} {$i < $n} {incr i $chunk} {
		set piece [string range $data $i [expr {$i + $chunk - 1}]]
		append out [format %x [string length $piece]] "\r\n" $piece "\r\n"
	    }
	    set data $out
	}
	puts -nonewline $chan $data
	incr off $n
	lset conn($chan,stream) 0 $off
	if {$off >= $count} {
	    if {$chunk > 0} {puts -nonewline $chan "0\r\n\r\n"}
	    fileevent $chan writable {}
	    unset conn($chan,stream)
	    done $chan $close
	    return
	}
	flush $chan
    } msg] == 1} {
	log "stream: $msg"
	shut $chan
    }
}

# Writes bytes as they are and closes the connection.
proc httpd::sendRaw {chan data} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    set conn($chan,busy) 1
    if {[catch {puts -nonewline $chan $data}]} {shut $chan; return}
    finishAndClose $chan
}

# --- routes -------------------------------------------------------------------

# Decides, before a 100-continue body arrives, whether the route answers
# at once instead.  Returns 1 when it did.
proc httpd::refuseEarly {chan req} {
    if {[regexp {^/auth/basic$} [dict get $req path]] && ![basicOk $req]} {
	variable conn
	set conn($chan,stage) head
	send $chan {} 401 [list Content-Type text/plain WWW-Authenticate {Basic realm="fw"}] \
	    "unauthorized" close
	return 1
    }
    return 0
}

proc httpd::basicOk {req} {
    set user [qget $req user user]
    set pass [qget $req pass pass]
    set want [binary encode base64 [encoding convertto utf-8 $user:$pass]]
    foreach value [headerList $req authorization] {
	if {[regexp -nocase {^basic\s+(\S+)\s*$} $value -> cred] && $cred eq $want} {
	    return 1
	}
    }
    return 0
}

proc httpd::dispatch {chan req} {
    variable rawTable
    set path [dict get $req path]
    set text {Content-Type text/plain}
    set bin {Content-Type application/octet-stream}
    switch -regexp -matchvar m -- $path {
	{^/$} {
	    send $chan $req 200 $text [welcome]
	}
	{^/echo$} {
	    send $chan $req 200 $text [dict get $req raw]
	}
	{^/json$} {
	    set form {}
	    if {[string match application/x-www-form-urlencoded* [header $req content-type]]} {
		set form [parseQuery [dict get $req body]]
	    }
	    set json "{\"method\": [jsonString [dict get $req method]],\
		\"query\": [jsonObject [dict get $req query]], \"form\": [jsonObject $form]}"
	    send $chan $req 200 {Content-Type {application/json; charset=utf-8}} $json
	}
	{^/upload$} {
	    set body [dict get $req body]
	    send $chan $req 200 [list {*}$bin X-Received-Length [string length $body]] $body
	}
	{^/status/(\d{1,3})$} {
	    set n [scan [lindex $m 1] %d]
	    if {$n < 100} {set n 500}
	    send $chan $req $n $text "status $n"
	}
	{^/bytes/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    if {[catch {
		writeHead $chan 200 [list {*}$bin Content-Length $n {*}[closeHdr $req]]
	    }]} {shut $chan; return}
	    if {[dict get $req method] eq "HEAD"} {set n 0}
	    stream $chan $req $n 0
	}
	{^/chunked/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    set k [qnum $req chunk 1000]
	    if {$k < 1} {set k 1000}
	    if {[catch {
		writeHead $chan 200 [list {*}$bin Transfer-Encoding chunked {*}[closeHdr $req]]
	    }]} {shut $chan; return}
	    if {[dict get $req method] eq "HEAD"} {done $chan [dict get $req close]; return}
	    stream $chan $req $n $k
	}
	{^/redirect/loop$} {
	    send $chan $req 302 [list {*}$text Location /redirect/loop] "redirect"
	}
	{^/redirect/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    if {$n == 0} {
		send $chan $req 200 $text "done"
	    } else {
		send $chan $req 302 [list {*}$text Location /redirect/[expr {$n - 1}]] "redirect"
	    }
	}
	{^/cookies/set$} {
	    set h $text
	    foreach {k v} [dict get $req query] {lappend h Set-Cookie $k=$v}
	    send $chan $req 200 $h "ok"
	}
	{^/cookies$} {
	    send $chan $req 200 $text [join [headerList $req cookie] "; "]
	}
	{^/raw$} {
	    if {[catch {b64urlDecode [qget $req data ""]} data]} {
		sendSimple $chan 400 "bad data" $req
	    } else {
		sendRaw $chan $data
	    }
	}
	{^/raw/(.+)$} {
	    set name [lindex $m 1]
	    if {[dict exists $rawTable $name]} {
		sendRaw $chan [dict get $rawTable $name]
	    } else {
		sendSimple $chan 404 "not found" $req
	    }
	}
	{^/slow/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    set k [qnum $req piece 100]
	    if {$k < 1} {set k 100}
	    set ms [qnum $req delay 100]
	    if {[catch {
		writeHead $chan 200 [list {*}$bin Content-Length $n {*}[closeHdr $req]]
		flush $chan
	    }]} {shut $chan; return}
	    if {[dict get $req method] eq "HEAD"} {set n 0}
	    variable conn
	    set conn($chan,busy) 1
	    slowPiece $chan 0 $n $k $ms [dict get $req close]
	}
	{^/delay/(\d+)$} {
	    variable conn
	    set conn($chan,busy) 1
	    addTimer $chan [lindex $m 1] [list httpd::send $chan $req 200 $text "ok"]
	}
	{^/auth/basic$} {
	    if {![basicOk $req]} {
		send $chan $req 401 [list {*}$text WWW-Authenticate {Basic realm="fw"}] "unauthorized"
	    } elseif {[string length [dict get $req body]]} {
		set body [dict get $req body]
		send $chan $req 200 [list {*}$bin X-Received-Length [string length $body]] $body
	    } else {
		send $chan $req 200 $text "authenticated"
	    }
	}
	{^/auth/offer$} {
	    send $chan $req 401 [list {*}$text WWW-Authenticate {Basic realm="fw"} \
				    WWW-Authenticate NTLM] [header $req authorization]
	}
	{^/headers/(\d+)$} {
	    set h $text
	    for {set i 1} {$i <= [lindex $m 1]} {incr i} {lappend h X-H-$i $i}
	    send $chan $req 200 $h "ok"
	}
	{^/longheader/(\d+)$} {
	    send $chan $req 200 [list {*}$text X-Long [string repeat x [lindex $m 1]]] "ok"
	}
	{^/close-mid/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    set head [statusLine 200]
	    append head "Content-Type: application/octet-stream\r\nContent-Length: $n\r\n\r\n"
	    sendRaw $chan $head[patternBytes 0 [expr {$n / 2}]]
	}
	{^/close-mid-chunked/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    set half [expr {$n / 2}]
	    set out [statusLine 200]
	    append out "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
	    if {$half > 0} {
		append out [format %x $half] "\r\n" [patternBytes 0 $half] "\r\n"
	    }
	    sendRaw $chan $out
	}
	{^/announce/(\d+)$} {
	    set n [scan [lindex $m 1] %lld]
	    set length [qnum $req length 1500000000]
	    if {[catch {
		writeHead $chan 200 [list {*}$bin Content-Length $length Connection close]
	    }]} {shut $chan; return}
	    dict set req close 1
	    stream $chan $req $n 0
	}
	{^/garbage$} {
	    sendRaw $chan "GARBAGE\x01\x02 this is not a status line\r\n\r\n"
	}
	{^/hang$} {
	    variable conn
	    set conn($chan,busy) 1
	    addTimer $chan 30000 [list httpd::shut $chan]
	}
	default {
	    sendSimple $chan 404 "not found" $req
	}
    }
}

proc httpd::closeHdr {req} {
    if {[dict get $req close]} {return {Connection close}}
    return {}
}

proc httpd::slowPiece {chan off count piece ms close} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    if {$off >= $count} {
	done $chan $close
	return
    }
    addTimer $chan $ms [list httpd::slowSend $chan $off $count $piece $ms $close]
}

proc httpd::slowSend {chan off count piece ms close} {
    variable conn
    if {![info exists conn($chan,buf)]} return
    set n [expr {min($piece, $count - $off)}]
    if {[catch {puts -nonewline $chan [patternBytes $off $n]; flush $chan}]} {
	shut $chan
	return
    }
    slowPiece $chan [expr {$off + $n}] $count $piece $ms $close
}

proc httpd::welcome {} {
    return [join {
	"Fetchwire's local test server."
	"Some routes to try:"
	"  /bytes/N        N bytes (byte i is i % 256)"
	"  /echo           the request as the server received it"
	"  /redirect/N     N redirections, then \"done\""
	"  /status/N       a response with status N"
	"  /slow/N         N bytes, sent slowly"
	"  /cookies/set?name=value, /cookies"
	""
    } \n]
}

# --- main -------------------------------------------------------------------

proc httpd::stdinEvent {} {
    if {[catch {read stdin} data] || [eof stdin]} {exit 0}
}

proc httpd::main {argv} {
    set port 0
    set untilInterrupted 0
    foreach {opt value} $argv {
	switch -- $opt {
	    -port {set port $value}
	    -forever {set untilInterrupted $value}
	    default {
		puts stderr "usage: httpd.tcl ?-port N? ?-forever 1?"
		exit 2
	    }
	}
    }
    if {[catch {socket -server httpd::accept -myaddr 127.0.0.1 $port} server]} {
	puts stderr "httpd.tcl: cannot listen on 127.0.0.1 port $port: $server"
	exit 1
    }
    set port [lindex [fconfigure $server -sockname] 2]
    puts stdout "PORT $port"
    if {$untilInterrupted} {
	puts stdout "serving http://127.0.0.1:$port/ until interrupted (Ctrl-C)"
    } else {
	fconfigure stdin -blocking 0 -translation binary
	fileevent stdin readable httpd::stdinEvent
    }
    flush stdout
    vwait forever
}

if {[info exists argv0] && [file normalize $argv0] eq [file normalize [info script]]} {
    httpd::main $argv
}
