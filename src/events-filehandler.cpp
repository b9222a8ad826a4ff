// The file-handler backend (Unix without epoll): a Tcl file handler per socket of libcurl, made and
// deleted as libcurl's socket callback says, which libcurl calls before it closes a socket.
// Sockets numbered beyond what a select notifier's fd_set holds get no file handler (it would write
// past the set); they are stepped every few milliseconds instead.

#include "events.h"

#include <tcl.h>

#include <new>
#include <sys/select.h>
#include <unordered_map>
#include <vector>

namespace {

struct Watched {
    curlWatcher *watcher;
    curl_socket_t fd;
    int mask;                    // TCL_READABLE | TCL_WRITABLE that libcurl waits for
    bool handler;                // a Tcl file handler is in place
};

constexpr int pollMs = 5;

}  // namespace

struct curlWatcher {
    curlMultiEvents *events;
    std::unordered_map<curl_socket_t, Watched> sockets;  // nodes stay put: handlers point at them
    bool armed;
    bool dropped;                // handlers deleted while a libcurl call was on the stack
    int beyond;                  // sockets that select cannot watch
    Tcl_TimerToken pollTimer;    // steps those
};

namespace {

bool beyondSelect(curl_socket_t fd) {
    return fd >= FD_SETSIZE;
}

int cselect(int mask) {
    return ((mask & TCL_READABLE) ? CURL_CSELECT_IN : 0) | ((mask & TCL_WRITABLE) ? CURL_CSELECT_OUT : 0)
           | ((mask & TCL_EXCEPTION) ? CURL_CSELECT_ERR : 0);
}

void pollFired(ClientData clientData);
void socketReady(ClientData clientData, int mask);

void schedulePoll(curlWatcher *watcher) {
    if (!watcher->pollTimer) {
        watcher->pollTimer = Tcl_CreateTimerHandler(pollMs, pollFired, watcher);
    }
}

void watch(Watched &w) {
    if (!beyondSelect(w.fd)) {
        Tcl_CreateFileHandler(w.fd, w.mask, socketReady, &w);
        w.handler = true;
    }
}

void unwatch(Watched &w) {
    if (w.handler) {
        Tcl_DeleteFileHandler(w.fd);
        w.handler = false;
    }
}

void pollFired(ClientData clientData) {
    auto *watcher = static_cast<curlWatcher *>(clientData);
    watcher->pollTimer = nullptr;
    std::vector<curlReadySocket> due;
    for (auto &entry : watcher->sockets) {
        if (beyondSelect(entry.first)) {
            due.push_back({entry.first, cselect(entry.second.mask)});
        }
    }
    curlEventsReady(watcher->events, due.data(), static_cast<int>(due.size()));
}

void socketReady(ClientData clientData, int mask) {
    auto &w = *static_cast<Watched *>(clientData);
    curlReadySocket ready = {w.fd, cselect(mask)};
    if (!curlEventsReady(w.watcher->events, &ready, 1)) {
        // Level-triggered: the handler goes until the call has returned, or it would fire for ever.
        unwatch(w);
        w.watcher->dropped = true;
    }
}

}  // namespace

void curlWatcherThreadInit() {}

curlWatcher *curlWatcherOpen(curlMultiEvents *events) {
    auto *watcher = new (std::nothrow) curlWatcher();
    if (watcher) {
        watcher->events = events;
    }
    return watcher;
}

void curlWatcherClose(curlWatcher *watcher) {
    curlWatcherArm(watcher, false);
    delete watcher;
}

void curlWatcherSet(curlWatcher *watcher, curl_socket_t socket, int what) {
    auto found = watcher->sockets.find(socket);
    if (what == 0) {
        if (found != watcher->sockets.end()) {
            unwatch(found->second);
            watcher->beyond -= beyondSelect(socket);
            watcher->sockets.erase(found);
        }
        return;
    }
    if (found == watcher->sockets.end()) {
        found = watcher->sockets.emplace(socket, Watched{watcher, socket, 0, false}).first;
        watcher->beyond += beyondSelect(socket);
    }
    Watched &w = found->second;
    w.mask = ((what & CURL_POLL_IN) ? TCL_READABLE : 0) | ((what & CURL_POLL_OUT) ? TCL_WRITABLE : 0);
    if (watcher->armed) {
        watch(w);
        if (beyondSelect(socket)) {
            schedulePoll(watcher);
        }
    }
}

void curlWatcherArm(curlWatcher *watcher, bool on) {
    if (!on) {
        watcher->armed = false;
        for (auto &entry : watcher->sockets) {
            unwatch(entry.second);
        }
        if (watcher->pollTimer) {
            Tcl_DeleteTimerHandler(watcher->pollTimer);
            watcher->pollTimer = nullptr;
        }
        return;
    }
    if (!watcher->armed || watcher->dropped) {
        for (auto &entry : watcher->sockets) {
            if (!entry.second.handler) {
                watch(entry.second);
            }
        }
    }
    watcher->armed = true;
    watcher->dropped = false;
    if (watcher->beyond > 0) {
        schedulePoll(watcher);
    }
}
