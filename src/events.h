// Between the event-loop core (events.cpp) and the backend that watches libcurl's sockets for it.
// One backend is built in, chosen by CMake (FETCHWIRE_EVENTS), each in a file of its own:
//   events-epoll.cpp        Linux: an epoll set per multi handle, one descriptor per thread for Tcl
//   events-filehandler.cpp  other Unix: a Tcl file handler per socket
//   events-thread.cpp       Windows (and a Linux build for tests): a thread waits on the sockets
// Every system call about sockets stays inside the backends.
//
// The core tells a backend what libcurl waits for, only while the multi handle's cycle runs, and
// says when reports are wanted. A backend reports ready sockets from Tcl's event loop, in the
// thread of the multi handle, through curlEventsReady. Reports are one-shot: after reporting a
// socket, a backend reports it again only once the core has called curlWatcherArm (which it does
// after its step, or, when a libcurl call of the multi handle was on the stack, once that call
// has returned).

#ifndef FETCHWIRE_EVENTS_H
#define FETCHWIRE_EVENTS_H

#include <curl/curl.h>

struct curlMultiEvents;
struct curlWatcher;

struct curlReadySocket {
    curl_socket_t socket;
    int cselect;                 // CURL_CSELECT_IN | _OUT | _ERR
};

// ---- the backend's side ----

// Once per thread, with its first multi handle.
void curlWatcherThreadInit();
// The backend's state for one multi handle, or null when it cannot be had (no descriptor left).
curlWatcher *curlWatcherOpen(curlMultiEvents *events);
void curlWatcherClose(curlWatcher *watcher);
// libcurl waits for what (CURL_POLL_IN, _OUT or _INOUT) on the socket; 0: no longer (it is about
// to be closed, or the cycle ends).
void curlWatcherSet(curlWatcher *watcher, curl_socket_t socket, int what);
// on: report ready sockets (again); off: report nothing until armed again.
void curlWatcherArm(curlWatcher *watcher, bool on);

// ---- the core's side ----

// Steps the sockets that are ready. false: a libcurl call of the multi handle is on the stack, so
// nothing was stepped; the core arms the backend again when that call has returned.
bool curlEventsReady(curlMultiEvents *events, const curlReadySocket *ready, int count);
// Keeps the multi handle (and so its events record) while a backend reports for several at once:
// a script run by the step of one may delete another.
void curlEventsRetain(curlMultiEvents *events);
void curlEventsRelease(curlMultiEvents *events);

#endif
