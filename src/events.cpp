// The event-loop cycle of a multi handle (auto): libcurl's socket interface driven by Tcl's notifier,
// and the messages about finished transfers that the cycle hands to -command scripts and getinfo.
//
// libcurl says which sockets it waits on (CURLMOPT_SOCKETFUNCTION) and when it next needs a step for
// its time-outs (CURLMOPT_TIMERFUNCTION); the notifier says which socket is ready, and only the
// transfers on it are stepped (curl_multi_socket_action). libcurl's time-out is one Tcl timer
// handler. On Linux the sockets of a multi handle sit in an epoll set of its own, and the sets of the
// multi handles whose cycle runs sit in one epoll descriptor per thread, made when the package loads
// (so its number is low). The notifier watches that one descriptor, whatever the socket numbers are,
// and never holds a handler for a number that libcurl closed and a channel may have taken since.
// Elsewhere every socket gets a Tcl file handler, made and deleted by the socket callback, which
// libcurl calls before it closes a socket.
//
// Nothing runs unless a socket is ready or the time-out expired. A step never starts inside another
// libcurl call of the same multi handle (a callback that enters the event loop): what comes up then
// waits, without keeping the event loop busy, until that call has returned.

#include "multi.h"

#include <climits>
#include <deque>
#include <new>
#include <vector>

#if defined(__linux__) && !defined(FETCHWIRE_NO_EPOLL)
#define FETCHWIRE_EPOLL 1
#include <sys/epoll.h>
#include <unistd.h>
#include <cerrno>
#else
#include <sys/select.h>
#endif
#include <unordered_map>

namespace {

// A finished transfer of a handle added with -command, waiting for its script.
struct Notice {
    CURL *easyHandle;
    Tcl_Obj *prefix;             // held
    Tcl_Obj *name;               // held
    int result;
};

#ifndef FETCHWIRE_EPOLL
struct Watched {
    curlMultiEvents *events;
    curl_socket_t fd;
    int mask;                    // TCL_READABLE | TCL_WRITABLE that libcurl waits for
    bool handler;                // a Tcl file handler is in place
};
#endif

}  // namespace

struct curlMultiEvents {
    curlMultiState *multi;
    bool cycle;                  // auto's cycle runs: sockets and time-out drive the transfers
    bool followUpQueued;         // an event to deliver messages and end the cycle is queued
    bool timerDue;               // the time-out came up while a libcurl call was on the stack
    bool socketsDue;             // sockets became ready then
    bool deliverDue;             // the rest of the notices was due then
    Tcl_TimerToken timer;        // libcurl's time-out while the cycle runs, or null
    std::deque<curlMultiMessage> messages;  // for getinfo, oldest first
    std::deque<Notice> notices;             // for -command scripts, oldest first
    std::unordered_map<CURL *, int> queued; // messages and notices waiting, per easy handle
    Tcl_TimerToken deliverTimer;            // more notices to deliver after other events had a turn
    long timerAt;                           // when timer is due (Tcl's clock, ms), for libcurl's repeats
#ifdef FETCHWIRE_EPOLL
    int epfd;                    // libcurl's sockets
    bool inThreadSet;            // epfd is in the thread's descriptor (one-shot: re-armed after use)
#else
    std::unordered_map<curl_socket_t, Watched> sockets;  // nodes stay put: handlers point at them
    Tcl_TimerToken pollTimer;    // steps the sockets that Tcl's select notifier cannot watch
#endif
};

namespace {

// Sockets stepped, and -command scripts evaluated, per turn of one multi handle in the event loop,
// so that timers and other events come in between.
constexpr int socketBatch = 64;
constexpr int multiBatch = 32;
constexpr size_t noticeBatch = 16;

void unqueue(curlMultiEvents *ev, CURL *easyHandle) {
    auto found = ev->queued.find(easyHandle);
    if (found != ev->queued.end() && --found->second == 0) {
        ev->queued.erase(found);
    }
}

void freeNotice(Notice &notice) {
    Tcl_DecrRefCount(notice.prefix);
    Tcl_DecrRefCount(notice.name);
}

struct FollowUpEvent {
    Tcl_Event header;
    curlMultiEvents *events;
};

void stopCycle(curlMultiEvents *ev);

// ---- libcurl's time-out as a Tcl timer ----

void timerFired(ClientData clientData);

long nowMs() {
    Tcl_Time now;
    Tcl_GetTime(&now);
    return now.sec * 1000L + now.usec / 1000;
}

// libcurl repeats the same time-out often: the timer handler then stays as it is.
void setTimer(curlMultiEvents *ev, long ms) {
    long at = ms >= 0 ? nowMs() + ms : -1;
    if (ev->timer && at == ev->timerAt) {
        return;
    }
    if (ev->timer) {
        Tcl_DeleteTimerHandler(ev->timer);
        ev->timer = nullptr;
    }
    if (ms >= 0) {
        ev->timer = Tcl_CreateTimerHandler(ms > INT_MAX ? INT_MAX : static_cast<int>(ms), timerFired, ev);
        ev->timerAt = at;
    }
}

int onTimer(CURLM *, long timeoutMs, void *userp) {
    auto *ev = static_cast<curlMultiEvents *>(userp);
    if (ev->cycle) {
        setTimer(ev, timeoutMs);
    }
    return 0;
}

// libcurl announces a changed time-out through onTimer, but only when it differs from the last one
// announced, which may have come before the cycle began.
void ensureTimer(curlMultiEvents *ev) {
    if (!ev->cycle || ev->timer || ev->multi->runningTransfers == 0) {
        return;
    }
    long ms = -1;
    curl_multi_timeout(ev->multi->multiHandle, &ms);
    setTimer(ev, ms);
}

// ---- libcurl's sockets ----

#ifdef FETCHWIRE_EPOLL

struct ThreadEvents {
    int epfd;                    // the one descriptor that Tcl's notifier watches for us
    int initialised;
};
Tcl_ThreadDataKey threadKey;

ThreadEvents *threadEvents() {
    return static_cast<ThreadEvents *>(Tcl_GetThreadData(&threadKey, sizeof(ThreadEvents)));
}

void arm(curlMultiEvents *ev) {
    epoll_event wanted = {};
    wanted.events = EPOLLIN | EPOLLONESHOT;
    wanted.data.ptr = ev;
    int op = ev->inThreadSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(threadEvents()->epfd, op, ev->epfd, &wanted) == 0) {
        ev->inThreadSet = true;
    }
}

void disarm(curlMultiEvents *ev) {
    if (ev->inThreadSet) {
        epoll_ctl(threadEvents()->epfd, EPOLL_CTL_DEL, ev->epfd, nullptr);
        ev->inThreadSet = false;
    }
}

int onSocket(CURL *, curl_socket_t s, int what, void *userp, void *socketp) {
    auto *ev = static_cast<curlMultiEvents *>(userp);
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(ev->epfd, EPOLL_CTL_DEL, s, nullptr);
        return 0;
    }
    epoll_event wanted = {};
    wanted.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    wanted.data.fd = s;
    if (socketp) {
        if (epoll_ctl(ev->epfd, EPOLL_CTL_MOD, s, &wanted) != 0 && errno == ENOENT) {
            epoll_ctl(ev->epfd, EPOLL_CTL_ADD, s, &wanted);
        }
        return 0;
    }
    if (epoll_ctl(ev->epfd, EPOLL_CTL_ADD, s, &wanted) != 0 && errno == EEXIST) {
        epoll_ctl(ev->epfd, EPOLL_CTL_MOD, s, &wanted);
    }
    curl_multi_assign(ev->multi->multiHandle, s, ev);
    return 0;
}

#else

void socketReady(ClientData clientData, int mask);
void pollFired(ClientData clientData);

// Sockets numbered beyond what a select notifier's fd_set holds get no file handler (it would
// write past the set); they are stepped every few milliseconds instead.
constexpr int pollMs = 5;

void schedulePoll(curlMultiEvents *ev) {
    if (!ev->pollTimer) {
        ev->pollTimer = Tcl_CreateTimerHandler(pollMs, pollFired, ev);
    }
}

void watch(Watched &w) {
    if (w.fd >= FD_SETSIZE) {
        schedulePoll(w.events);
        return;
    }
    Tcl_CreateFileHandler(w.fd, w.mask, socketReady, &w);
    w.handler = true;
}

void unwatch(Watched &w) {
    if (w.handler) {
        Tcl_DeleteFileHandler(w.fd);
        w.handler = false;
    }
}

void arm(curlMultiEvents *ev) {
    for (auto &entry : ev->sockets) {
        if (!entry.second.handler) {
            watch(entry.second);
        }
    }
}

void disarm(curlMultiEvents *ev) {
    for (auto &entry : ev->sockets) {
        unwatch(entry.second);
    }
    if (ev->pollTimer) {
        Tcl_DeleteTimerHandler(ev->pollTimer);
        ev->pollTimer = nullptr;
    }
}

int onSocket(CURL *, curl_socket_t s, int what, void *userp, void *) {
    auto *ev = static_cast<curlMultiEvents *>(userp);
    auto found = ev->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (found != ev->sockets.end()) {
            unwatch(found->second);
            ev->sockets.erase(found);
        }
        return 0;
    }
    Watched &w = ev->sockets[s];
    w.events = ev;
    w.fd = s;
    w.mask = ((what & CURL_POLL_IN) ? TCL_READABLE : 0) | ((what & CURL_POLL_OUT) ? TCL_WRITABLE : 0);
    if (ev->cycle) {
        watch(w);
    }
    return 0;
}

#endif

// ---- steps ----

// One call of curl_multi_socket_action; the caller holds the record.
void step(curlMultiEvents *ev, curl_socket_t s, int mask) {
    curlMultiState *multi = ev->multi;
    int running = 0;
    {
        curlMultiCall call(multi);
        curl_multi_socket_action(multi->multiHandle, s, mask, &running);
    }
    if (!multi->deleted) {
        multi->runningTransfers = running;
    }
}

void evalPostCommand(curlMultiState *multi) {
    if (multi->postCommand == nullptr) {
        return;
    }
    // Held while it runs (the script may replace itself); its errors are background errors.
    int code = curlEvalScript(multi->interp, multi->postCommand);
    if (code != TCL_OK && !Tcl_InterpDeleted(multi->interp)) {
        Tcl_BackgroundException(multi->interp, code);
    }
}

void deliverFired(ClientData clientData);

// Evaluates up to limit -command scripts of finished transfers, oldest first, outside any libcurl
// call. A script may remove, add or delete the multi handle; its errors are background errors.
// Returns whether more are waiting.
bool deliver(curlMultiEvents *ev, size_t limit) {
    curlMultiState *multi = ev->multi;
    if (ev->notices.empty() || multi->performing) {
        return false;
    }
    curlHold<curlMultiState> hold(multi);
    Tcl_Interp *interp = multi->interp;
    for (size_t done = 0; done < limit && !multi->deleted && !multi->performing
                          && !ev->notices.empty(); done++) {
        Notice notice = ev->notices.front();
        ev->notices.pop_front();
        unqueue(ev, notice.easyHandle);
        Tcl_Obj *arguments[] = {notice.name, Tcl_NewIntObj(notice.result)};
        int code = curlEvalWords(interp, notice.prefix, 2, arguments);
        if (code != TCL_OK && !Tcl_InterpDeleted(interp)) {
            Tcl_BackgroundException(interp, code);
        }
        freeNotice(notice);
    }
    return !multi->deleted && !ev->notices.empty();
}

void scheduleDelivery(curlMultiEvents *ev) {
    if (!ev->deliverTimer) {
        ev->deliverTimer = Tcl_CreateTimerHandler(0, deliverFired, ev);
    }
}

void cancelDelivery(curlMultiEvents *ev) {
    if (ev->deliverTimer) {
        Tcl_DeleteTimerHandler(ev->deliverTimer);
        ev->deliverTimer = nullptr;
    }
}

// What follows a step in the event loop: the -command scripts of the transfers that finished (a
// batch at a time, a timer brings the rest), and the end of the cycle with its post command when
// none is left running. The caller holds the record.
void afterEventStep(curlMultiEvents *ev) {
    curlMultiState *multi = ev->multi;
    if (deliver(ev, noticeBatch)) {
        scheduleDelivery(ev);
        return;
    }
    if (multi->deleted || multi->performing) {
        return;
    }
    if (ev->cycle && multi->runningTransfers == 0) {
        stopCycle(ev);
        evalPostCommand(multi);
        return;
    }
    ensureTimer(ev);
}

void deliverFired(ClientData clientData) {
    auto *ev = static_cast<curlMultiEvents *>(clientData);
    ev->deliverTimer = nullptr;
    if (ev->multi->performing) {
        ev->deliverDue = true;
        return;
    }
    curlHold<curlMultiState> hold(ev->multi);
    afterEventStep(ev);
}

int followUpProc(Tcl_Event *evPtr, int flags) {
    curlMultiEvents *ev = reinterpret_cast<FollowUpEvent *>(evPtr)->events;
    // Kept in the queue until a pass for file events comes after the libcurl call on the stack.
    if (!(flags & TCL_FILE_EVENTS) || ev->multi->performing) {
        return 0;
    }
    ev->followUpQueued = false;
    curlHold<curlMultiState> hold(ev->multi);
    afterEventStep(ev);
    return 1;
}

void queueFollowUp(curlMultiEvents *ev) {
    if (ev->followUpQueued) {
        return;
    }
    auto *event = reinterpret_cast<FollowUpEvent *>(curlAllocEvent(sizeof(FollowUpEvent)));
    event->header.proc = followUpProc;
    event->events = ev;
    Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
    ev->followUpQueued = true;
}

int isFollowUpOf(Tcl_Event *evPtr, ClientData clientData) {
    return evPtr->proc == followUpProc
           && reinterpret_cast<FollowUpEvent *>(evPtr)->events == clientData;
}

void timerFired(ClientData clientData) {
    auto *ev = static_cast<curlMultiEvents *>(clientData);
    ev->timer = nullptr;
    if (!ev->cycle) {
        return;
    }
    if (ev->multi->performing) {
        ev->timerDue = true;
        return;
    }
    curlHold<curlMultiState> hold(ev->multi);
    step(ev, CURL_SOCKET_TIMEOUT, 0);
    afterEventStep(ev);
}

void stopCycle(curlMultiEvents *ev) {
    ev->cycle = false;
    disarm(ev);
    setTimer(ev, -1);
}

#ifdef FETCHWIRE_EPOLL

int cselect(uint32_t ready) {
    return ((ready & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) ? CURL_CSELECT_IN : 0)
           | ((ready & EPOLLOUT) ? CURL_CSELECT_OUT : 0) | ((ready & EPOLLERR) ? CURL_CSELECT_ERR : 0);
}

// The multi handle's set is ready (and, being one-shot, reported no more until it is re-armed).
void serviceSockets(curlMultiEvents *ev) {
    curlMultiState *multi = ev->multi;
    if (multi->deleted || !ev->cycle) {
        return;
    }
    if (multi->performing) {
        ev->socketsDue = true;
        return;
    }
    epoll_event ready[socketBatch];
    int n = epoll_wait(ev->epfd, ready, socketBatch, 0);
    for (int i = 0; i < n && !multi->deleted; i++) {
        step(ev, ready[i].data.fd, cselect(ready[i].events));
    }
    if (!multi->deleted && ev->cycle) {
        arm(ev);
    }
    afterEventStep(ev);
}

void threadReady(ClientData clientData, int) {
    auto *thread = static_cast<ThreadEvents *>(clientData);
    epoll_event ready[multiBatch];
    int n = epoll_wait(thread->epfd, ready, multiBatch, 0);
    // Held first: a script of one may delete another.
    for (int i = 0; i < n; i++) {
        curlRetain(static_cast<curlMultiEvents *>(ready[i].data.ptr)->multi);
    }
    for (int i = 0; i < n; i++) {
        curlMultiEvents *ev = static_cast<curlMultiEvents *>(ready[i].data.ptr);
        curlHold<curlMultiState> hold(ev->multi);
        serviceSockets(ev);
    }
    for (int i = 0; i < n; i++) {
        curlRelease(static_cast<curlMultiEvents *>(ready[i].data.ptr)->multi);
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

#else

int cselect(int mask) {
    return ((mask & TCL_READABLE) ? CURL_CSELECT_IN : 0) | ((mask & TCL_WRITABLE) ? CURL_CSELECT_OUT : 0)
           | ((mask & TCL_EXCEPTION) ? CURL_CSELECT_ERR : 0);
}

void pollFired(ClientData clientData) {
    auto *ev = static_cast<curlMultiEvents *>(clientData);
    ev->pollTimer = nullptr;
    if (!ev->cycle || ev->multi->deleted) {
        return;
    }
    if (ev->multi->performing) {
        ev->socketsDue = true;
        return;
    }
    std::vector<std::pair<curl_socket_t, int>> due;
    for (auto &entry : ev->sockets) {
        if (entry.first >= FD_SETSIZE) {
            due.emplace_back(entry.first, entry.second.mask);
        }
    }
    curlHold<curlMultiState> hold(ev->multi);
    for (auto &socket : due) {
        if (ev->multi->deleted || !ev->sockets.count(socket.first)) {
            continue;
        }
        step(ev, socket.first, cselect(socket.second));
    }
    afterEventStep(ev);
    if (ev->cycle && !ev->multi->deleted) {
        for (auto &entry : ev->sockets) {
            if (entry.first >= FD_SETSIZE) {
                schedulePoll(ev);
                break;
            }
        }
    }
}

void socketReady(ClientData clientData, int mask) {
    auto &w = *static_cast<Watched *>(clientData);
    curlMultiEvents *ev = w.events;
    curl_socket_t fd = w.fd;
    if (!ev->cycle || ev->multi->deleted) {
        return;
    }
    if (ev->multi->performing) {
        // Level-triggered: the handler goes until the call has returned, or it would fire for ever.
        unwatch(w);
        ev->socketsDue = true;
        return;
    }
    curlHold<curlMultiState> hold(ev->multi);
    step(ev, fd, cselect(mask));
    afterEventStep(ev);
}

#endif

}  // namespace

// The notifier makes its own descriptors (Tcl 8.6: a pipe, for select) the first time it waits. That
// is done here, before libcurl may have opened a thousand sockets, so that their numbers stay low.
void curlEventsThreadInit() {
#ifdef FETCHWIRE_EPOLL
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
#endif
    Tcl_Time now = {0, 0};
    Tcl_WaitForEvent(&now);
}

int curlEventsCreate(curlMultiState *multi) {
    curlEventsThreadInit();
    auto *ev = new (std::nothrow) curlMultiEvents();
    if (ev == nullptr) {
        return TCL_ERROR;
    }
    ev->multi = multi;
#ifdef FETCHWIRE_EPOLL
    ev->epfd = threadEvents()->epfd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
    if (ev->epfd < 0) {
        delete ev;
        return TCL_ERROR;
    }
#endif
    multi->events = ev;
    curl_multi_setopt(multi->multiHandle, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_SOCKETDATA, ev);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_TIMERDATA, ev);
    return TCL_OK;
}

// The command is gone: nothing of Tcl's event machinery may point at the record any more.
void curlEventsStop(curlMultiState *multi) {
    curlMultiEvents *ev = multi->events;
    if (ev == nullptr) {
        return;
    }
    stopCycle(ev);
    cancelDelivery(ev);
    Tcl_DeleteEvents(isFollowUpOf, ev);
}

// With the record, after libcurl's handle (whose clean-up still reports its sockets) is gone.
void curlEventsFree(curlMultiState *multi) {
    curlMultiEvents *ev = multi->events;
    if (ev == nullptr) {
        return;
    }
    stopCycle(ev);
    cancelDelivery(ev);
#ifdef FETCHWIRE_EPOLL
    close(ev->epfd);
#endif
    for (Notice &notice : ev->notices) {
        freeNotice(notice);
    }
    delete ev;
    multi->events = nullptr;
}

int curlMultiAutoTransfer(Tcl_Interp *interp, curlMultiState *multi, int objc, Tcl_Obj *const objv[]) {
    curlMultiEvents *ev = multi->events;
    if (objc == 4) {
        curlReplaceScript(&multi->postCommand, objv[3]);
    }
    Tcl_ResetResult(interp);
    curlHold<curlMultiState> hold(multi);
    // The sockets that the first step opens are watched once it is over: a socket added to a set
    // that the thread's descriptor already holds costs the kernel a check of the nested sets.
    bool starting = !ev->cycle;
    ev->cycle = true;
    if (multi->performing) {
        // From a callback: the first step comes when the call on the stack has returned.
        if (starting) {
            arm(ev);
        }
        ev->timerDue = true;
        return TCL_OK;
    }
    step(ev, CURL_SOCKET_TIMEOUT, 0);
    if (multi->deleted) {
        return TCL_OK;
    }
    if (starting && ev->cycle) {
        arm(ev);
    }
    // Finished already: messages and the post command still come from the event loop.
    if (multi->runningTransfers == 0 || !ev->notices.empty()) {
        queueFollowUp(ev);
    }
    ensureTimer(ev);
    return TCL_OK;
}

// A step by hand (perform): its -command scripts now; a cycle that it finished ends from the event loop.
void curlEventsAfterPerform(curlMultiState *multi, int running) {
    curlMultiEvents *ev = multi->events;
    curlMessagesDeliver(multi);
    if (multi->deleted || !ev->cycle) {
        return;
    }
    multi->runningTransfers = running;
    if (running == 0) {
        queueFollowUp(ev);
    }
}

// A handle added keeps the cycle going until libcurl's next step counts it; after one was taken out,
// a step soon tells whether any is left.
void curlEventsHandlesChanged(curlMultiState *multi, int added) {
    curlMultiEvents *ev = multi->events;
    if (added) {
        multi->runningTransfers++;
    } else if (ev->cycle && !multi->deleted) {
        setTimer(ev, 0);
    }
}

// Every libcurl call that may have run scripts has returned.
void curlEventsCallReturned(curlMultiState *multi) {
    curlMessagesCollect(multi);
    curlMultiEvents *ev = multi->events;
    if (ev->deliverDue) {
        ev->deliverDue = false;
        scheduleDelivery(ev);
    }
    if (!ev->cycle) {
        ev->timerDue = ev->socketsDue = false;
        return;
    }
    if (ev->timerDue) {
        ev->timerDue = false;
        setTimer(ev, 0);
    }
    if (ev->socketsDue) {
        ev->socketsDue = false;
        arm(ev);
    }
}

// ---- messages about finished transfers ----

void curlMessagesCollect(curlMultiState *multi) {
    curlMultiEvents *ev = multi->events;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi->multiHandle, &left)) {
        const curlEasyNameEntry *entry = curlFindEasyEntry(multi, message->easy_handle);
        if (message->msg == CURLMSG_DONE && entry && entry->command) {
            Notice notice = {message->easy_handle, entry->command, Tcl_NewStringObj(entry->name, -1),
                             message->data.result};
            Tcl_IncrRefCount(notice.prefix);
            Tcl_IncrRefCount(notice.name);
            ev->notices.push_back(notice);
        } else {
            ev->messages.push_back({message->easy_handle, static_cast<int>(message->msg),
                                    static_cast<int>(message->data.result)});
        }
        ev->queued[message->easy_handle]++;
    }
}

bool curlMessagesNext(curlMultiState *multi, curlMultiMessage *message, int *waiting) {
    curlMultiEvents *ev = multi->events;
    if (ev->messages.empty()) {
        return false;
    }
    *message = ev->messages.front();
    ev->messages.pop_front();
    unqueue(ev, message->easyHandle);
    *waiting = static_cast<int>(ev->messages.size());
    return true;
}

// The handle left the multi handle: like libcurl, forget what it had not yet reported.
void curlMessagesForget(curlMultiState *multi, CURL *easyHandle) {
    curlMultiEvents *ev = multi->events;
    if (ev->queued.erase(easyHandle) == 0) {
        return;
    }
    for (auto it = ev->messages.begin(); it != ev->messages.end();) {
        it = it->easyHandle == easyHandle ? ev->messages.erase(it) : it + 1;
    }
    for (auto it = ev->notices.begin(); it != ev->notices.end();) {
        if (it->easyHandle == easyHandle) {
            freeNotice(*it);
            it = ev->notices.erase(it);
        } else {
            ++it;
        }
    }
}

// At the end of perform: every -command script that is due.
void curlMessagesDeliver(curlMultiState *multi) {
    deliver(multi->events, SIZE_MAX);
}
