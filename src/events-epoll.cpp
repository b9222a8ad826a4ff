// The epoll backend (Linux). The sockets of a multi handle sit in an epoll set of its own, and the
// sets of the multi handles whose cycle runs sit in one epoll descriptor per thread, made when the
// package loads (so its number is low). Tcl's notifier watches that one descriptor, whatever the
// socket numbers are, and never holds a handler for a number that libcurl closed and a channel may
// have taken since. A multi handle's set is in the thread's descriptor one-shot (EPOLLONESHOT):
// reported once, it is reported again when the core arms it.

#include "events.h"

#include <tcl.h>

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>

struct curlWatcher {
    curlMultiEvents *events;
    int epfd;                    // libcurl's sockets
    bool inThreadSet;            // epfd is in the thread's descriptor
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

// The multi handle's set is ready: up to a batch of its sockets go to the core.
void serviceSockets(curlWatcher *watcher) {
    epoll_event ready[socketBatch];
    curlReadySocket sockets[socketBatch];
    int n = epoll_wait(watcher->epfd, ready, socketBatch, 0);
    for (int i = 0; i < n; i++) {
        sockets[i] = {ready[i].data.fd, cselect(ready[i].events)};
    }
    curlEventsReady(watcher->events, sockets, n < 0 ? 0 : n);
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
    curlWatcherThreadInit();
    if (threadEvents()->epfd < 0) {
        return nullptr;
    }
    auto *watcher = new (std::nothrow) curlWatcher{events, epoll_create1(EPOLL_CLOEXEC), false};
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

void curlWatcherSet(curlWatcher *watcher, curl_socket_t socket, int was, int what) {
    if (what == 0) {
        epoll_ctl(watcher->epfd, EPOLL_CTL_DEL, socket, nullptr);
        return;
    }
    epoll_event wanted = {};
    wanted.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    wanted.data.fd = socket;
    // libcurl may hand over a number that the set still holds (a socket closed without a removal).
    int op = was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(watcher->epfd, op, socket, &wanted) != 0 && (errno == ENOENT || errno == EEXIST)) {
        epoll_ctl(watcher->epfd, was ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &wanted);
    }
}

void curlWatcherArm(curlWatcher *watcher, bool on) {
    int threadFd = threadEvents()->epfd;
    if (!on) {
        if (watcher->inThreadSet) {
            epoll_ctl(threadFd, EPOLL_CTL_DEL, watcher->epfd, nullptr);
            watcher->inThreadSet = false;
        }
        return;
    }
    epoll_event wanted = {};
    wanted.events = EPOLLIN | EPOLLONESHOT;
    wanted.data.ptr = watcher;
    int op = watcher->inThreadSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(threadFd, op, watcher->epfd, &wanted) == 0) {
        watcher->inThreadSet = true;
    }
}
