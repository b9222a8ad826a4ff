// The epoll backend (Linux). The sockets of a multi handle sit in an epoll set of its own, and the
// sets of the multi handles whose cycle runs sit in one epoll descriptor per thread, made with the
// thread's first multi handle (so its number is low). Tcl's notifier watches that one descriptor, whatever the
// socket numbers are, and never holds a handler for a number that libcurl closed and a channel may
// have taken since. A multi handle's set is in the thread's descriptor one-shot (EPOLLONESHOT):
// reported once, it is reported again when the core arms it.
//
// A socket that libcurl no longer waits on stays in the set until it is reported: most are
// connections kept for reuse and soon wanted again, and a closed socket leaves every epoll set by
// itself. That saves two of the three epoll_ctl calls of a request on a reused connection.

#include "events.h"

#include <tcl.h>

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct InSet {
    uint32_t events;             // as registered
    bool wanted;                 // libcurl waits on it
};

}  // namespace

struct curlWatcher {
    curlMultiEvents *events;
    int epfd;                    // libcurl's sockets
    bool inThreadSet;            // epfd is in the thread's descriptor
    std::unordered_map<curl_socket_t, InSet> sockets;  // what epfd holds, by socket number
};

namespace {

// Sockets stepped, and multi handles served, per turn, so that timers and other events come in
// between.
constexpr int socketBatch = 64;
constexpr int multiBatch = 32;

struct ThreadEvents {
    int epfd;                    // the one descriptor that Tcl's notifier watches for us
    int initialised;
};
Tcl_ThreadDataKey threadKey;

ThreadEvents *threadEvents() {
    return static_cast<ThreadEvents *>(Tcl_GetThreadData(&threadKey, sizeof(ThreadEvents)));
}

int cselect(uint32_t ready) {
    return ((ready & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) ? CURL_CSELECT_IN : 0)
           | ((ready & EPOLLOUT) ? CURL_CSELECT_OUT : 0) | ((ready & EPOLLERR) ? CURL_CSELECT_ERR : 0);
}

int addToThreadSet(curlWatcher *watcher, int op) {
    epoll_event wanted = {};
    wanted.events = EPOLLIN | EPOLLONESHOT;
    wanted.data.ptr = watcher;
    return epoll_ctl(threadEvents()->epfd, op, watcher->epfd, &wanted);
}

// A socket reported that libcurl no longer waits on could not be taken out by its number (a copy of
// it lives on in a child process, and the number went to another socket since): a fresh set.
void renewSet(curlWatcher *watcher) {
    int fresh = epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0) {
        return;
    }
    for (auto it = watcher->sockets.begin(); it != watcher->sockets.end();) {
        epoll_event wanted = {};
        wanted.events = it->second.events;
        wanted.data.fd = it->first;
        if (it->second.wanted && epoll_ctl(fresh, EPOLL_CTL_ADD, it->first, &wanted) == 0) {
            ++it;
        } else {
            it = watcher->sockets.erase(it);
        }
    }
    if (watcher->inThreadSet) {
        epoll_ctl(threadEvents()->epfd, EPOLL_CTL_DEL, watcher->epfd, nullptr);
    }
    close(watcher->epfd);
    watcher->epfd = fresh;
    if (watcher->inThreadSet) {
        watcher->inThreadSet = addToThreadSet(watcher, EPOLL_CTL_ADD) == 0;
    }
}

// The ready sockets that libcurl waits on; the others leave the set.
int takeReady(curlWatcher *watcher, const epoll_event *ready, int n, curlReadySocket *sockets) {
    int taken = 0;
    bool renew = false;
    for (int i = 0; i < n; i++) {
        curl_socket_t s = ready[i].data.fd;
        auto found = watcher->sockets.find(s);
        if (found != watcher->sockets.end() && found->second.wanted) {
            sockets[taken++] = {s, cselect(ready[i].events)};
            continue;
        }
        if (found != watcher->sockets.end()) {
            watcher->sockets.erase(found);
        }
        renew = renew || epoll_ctl(watcher->epfd, EPOLL_CTL_DEL, s, nullptr) != 0;
    }
    if (renew) {
        renewSet(watcher);
    }
    return taken;
}

// The multi handle's set is ready: up to a batch of its sockets go to the core. Those that became
// ready while the others were stepped are looked for once more in the same turn: a round trip
// through the notifier (Tcl 8.6: through its thread) costs more than a look. The caller holds the
// multi handle.
void serviceSockets(curlWatcher *watcher) {
    epoll_event ready[socketBatch];
    curlReadySocket sockets[socketBatch];
    int left = socketBatch;
    bool first = true;
    while (left > 0) {
        int n = epoll_wait(watcher->epfd, ready, left, 0);
        if (n <= 0 && !first) {
            return;
        }
        left -= n > 0 ? n : left;
        n = takeReady(watcher, ready, n < 0 ? 0 : n, sockets);
        // Not taken, or the cycle ended: nothing more now.
        if (!curlEventsReady(watcher->events, sockets, n) || !watcher->inThreadSet) {
            return;
        }
        first = false;
    }
}

void threadReady(ClientData clientData, int) {
    auto *thread = static_cast<ThreadEvents *>(clientData);
    epoll_event ready[multiBatch];
    curlMultiEvents *events[multiBatch];
    int n = epoll_wait(thread->epfd, ready, multiBatch, 0);
    for (int i = 0; i < n; i++) {
        events[i] = static_cast<curlWatcher *>(ready[i].data.ptr)->events;
        curlEventsRetain(events[i]);
    }
    for (int i = 0; i < n; i++) {
        serviceSockets(static_cast<curlWatcher *>(ready[i].data.ptr));
    }
    for (int i = 0; i < n; i++) {
        curlEventsRelease(events[i]);
    }
}

void threadExit(ClientData clientData) {
    auto *thread = static_cast<ThreadEvents *>(clientData);
    if (thread->epfd >= 0) {
        Tcl_DeleteFileHandler(thread->epfd);
        close(thread->epfd);
        thread->epfd = -1;
    }
}

}  // namespace

void curlWatcherThreadInit() {
    ThreadEvents *thread = threadEvents();
    if (thread->initialised) {
        return;
    }
    thread->initialised = 1;
    thread->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (thread->epfd >= 0) {
        Tcl_CreateFileHandler(thread->epfd, TCL_READABLE, threadReady, thread);
        Tcl_CreateThreadExitHandler(threadExit, thread);
    }
}

curlWatcher *curlWatcherOpen(curlMultiEvents *events) {
    if (threadEvents()->epfd < 0) {
        return nullptr;
    }
    auto *watcher = new (std::nothrow) curlWatcher{events, epoll_create1(EPOLL_CLOEXEC), false, {}};
    if (watcher && watcher->epfd < 0) {
        delete watcher;
        return nullptr;
    }
    return watcher;
}

void curlWatcherClose(curlWatcher *watcher) {
    curlWatcherArm(watcher, false);
    close(watcher->epfd);
    delete watcher;
}

void curlWatcherSet(curlWatcher *watcher, curl_socket_t socket, int what) {
    auto found = watcher->sockets.find(socket);
    if (what == 0) {
        if (found != watcher->sockets.end()) {
            found->second.wanted = false;
        }
        return;
    }
    epoll_event wanted = {};
    wanted.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    wanted.data.fd = socket;
    // A number the set held may belong to a new socket by now, which the set does not hold.
    int op = found != watcher->sockets.end() ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(watcher->epfd, op, socket, &wanted) != 0 && (errno == ENOENT || errno == EEXIST)) {
        epoll_ctl(watcher->epfd, op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &wanted);
    }
    watcher->sockets[socket] = {wanted.events, true};
}

void curlWatcherArm(curlWatcher *watcher, bool on) {
    if (!on) {
        if (watcher->inThreadSet) {
            epoll_ctl(threadEvents()->epfd, EPOLL_CTL_DEL, watcher->epfd, nullptr);
            watcher->inThreadSet = false;
        }
        return;
    }
    if (addToThreadSet(watcher, watcher->inThreadSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD) == 0) {
        watcher->inThreadSet = true;
    }
}
