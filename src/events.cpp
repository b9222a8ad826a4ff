// The event-loop core of a multi handle (auto), and the messages about finished transfers that
// it hands to -command scripts and getinfo.
//
// The cycle, as libcurl's socket interface wants it:
//   libcurl says which sockets it waits on (onSocket) and when it next needs a step for its
//   time-outs (onTimer); the backend (events.h) says which sockets are ready; a step is one call of
//   curl_multi_socket_action for a socket or for the time-out; right after each step the finished
//   transfers are collected; after the steps of one turn come the -command scripts, and the end
//   of the cycle with its post command once nothing runs.
//
// States:
//   cycle off  auto did not run or its transfers are over. libcurl's sockets are only noted.
//   cycle on   the backend watches every socket libcurl waits for; one Tcl timer carries the next
//              step that is not a socket's: libcurl's time-out, the rest of the -command scripts,
//              the end of the cycle, or what came up while a libcurl call was on the stack.
//   due        a socket or the timer came up while a libcurl call of the multi handle was on the
//              stack (a callback entered the event loop). Nothing is stepped then; once the call has
//              returned (curlEventsCallReturned) the backend is armed again and the timer set to 0.
//
// Who owns what: the multi record owns its events record (made and freed with it), which owns
// the backend's watcher, the timer, the notices (each holding its prefix and name) and the
// messages. Every step and every script holds the multi record; a backend that reports for several
// multi handles at once holds them all (curlEventsRetain), since a script of one may delete another.
// Nothing runs unless a socket is ready or the timer expired.

#include "events.h"
#include "multi.h"

#include <climits>
#include <deque>
#include <new>
#include <unordered_map>

namespace {

// A finished transfer of a handle added with -command, waiting for its script.
struct Notice {
    CURL *easyHandle;
    Tcl_Obj *prefix;             // held
    Tcl_Obj *name;               // held
    int result;
};

}  // namespace

struct curlMultiEvents {
    curlMultiState *multi;       // the owner
    curlWatcher *watcher;        // the backend's state; owned
    std::unordered_map<curl_socket_t, int> sockets;  // what libcurl waits for (CURL_POLL_*), per socket
    bool cycle;                  // auto's cycle runs
    bool due;                    // a step came up while a libcurl call was on the stack
    Tcl_TimerToken timer;        // the next step that is not a socket's, or null
    Tcl_WideInt timerAt;         // when it is due (Tcl's clock, ms), for libcurl's repeats
    std::deque<curlMultiMessage> messages;  // for getinfo, oldest first
    std::deque<Notice> notices;             // for -command scripts, oldest first
    std::unordered_map<CURL *, int> queued; // messages and notices waiting, per easy handle
};

namespace {

// -command scripts evaluated per turn, so that timers and other events come in between.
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

// The one test of whether a step may run now: never inside another libcurl call of the same multi
// handle (a callback that entered the event loop). What came up then is taken up when it returned.
bool callOnStack(curlMultiEvents *ev) {
    if (ev->multi->performing) {
        ev->due = true;
        return true;
    }
    return false;
}

// ---- the timer ----

void timerFired(ClientData clientData);

Tcl_WideInt nowMs() {
    Tcl_Time now;
    Tcl_GetTime(&now);
    return static_cast<Tcl_WideInt>(now.sec) * 1000 + now.usec / 1000;
}

// libcurl repeats the same time-out often: the timer handler then stays as it is.
void setTimer(curlMultiEvents *ev, long ms) {
    Tcl_WideInt at = ms >= 0 ? nowMs() + ms : -1;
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

// libcurl announces a changed time-out only when it differs from the last one announced, which
// may have come before the cycle began, or have been replaced by a step of ours.
void ensureTimer(curlMultiEvents *ev) {
    if (!ev->cycle || ev->timer || ev->multi->runningTransfers == 0) {
        return;
    }
    long ms = -1;
    curl_multi_timeout(ev->multi->multiHandle, &ms);
    setTimer(ev, ms);
}

// ---- libcurl's callbacks ----

int onTimer(CURLM *, long timeoutMs, void *userp) {
    auto *ev = static_cast<curlMultiEvents *>(userp);
    if (ev->cycle) {
        setTimer(ev, timeoutMs);
    }
    return 0;
}

// What libcurl waits for is noted for every socket, and handed to the backend while the cycle runs.
int onSocket(CURL *, curl_socket_t s, int what, void *userp, void *) {
    auto *ev = static_cast<curlMultiEvents *>(userp);
    if (what == CURL_POLL_REMOVE) {
        what = 0;
        if (ev->sockets.erase(s) == 0) {
            return 0;
        }
    } else {
        int &noted = ev->sockets[s];
        if (noted == what) {
            return 0;
        }
        noted = what;
    }
    if (ev->cycle) {
        curlWatcherSet(ev->watcher, s, what);
    }
    return 0;
}

// ---- the cycle ----

void startCycle(curlMultiEvents *ev) {
    ev->cycle = true;
    for (auto &socket : ev->sockets) {
        curlWatcherSet(ev->watcher, socket.first, socket.second);
    }
}

void stopCycle(curlMultiEvents *ev) {
    if (ev->cycle) {
        ev->cycle = false;
        for (auto &socket : ev->sockets) {
            curlWatcherSet(ev->watcher, socket.first, 0);
        }
        curlWatcherArm(ev->watcher, false);
    }
    ev->due = false;
    setTimer(ev, -1);
}

// One call of curl_multi_socket_action, then the transfers it finished. The caller holds the record.
void step(curlMultiEvents *ev, curl_socket_t s, int mask) {
    curlMultiState *multi = ev->multi;
    int running = 0;
    {
        curlMultiCall call(multi);
        curl_multi_socket_action(multi->multiHandle, s, mask, &running);
    }
    if (!multi->deleted) {
        multi->runningTransfers = running;
        curlMessagesCollect(multi);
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

// Evaluates up to limit -command scripts of finished transfers, oldest first, outside any libcurl
// call. A script may remove, add or delete the multi handle; its errors are background errors.
// Returns whether more are waiting.
bool deliver(curlMultiEvents *ev, size_t limit) {
    curlMultiState *multi = ev->multi;
    if (ev->notices.empty() || callOnStack(ev)) {
        return false;
    }
    curlHold<curlMultiState> hold(multi);
    Tcl_Interp *interp = multi->interp;
    for (size_t done = 0; done < limit && !multi->deleted && !ev->notices.empty(); done++) {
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

// What follows the steps of a turn in the event loop: the -command scripts of the transfers that
// finished (a batch at a time, the timer brings the rest), and the end of the cycle with its post
// command when none is left running. The caller holds the record.
void afterSteps(curlMultiEvents *ev) {
    curlMultiState *multi = ev->multi;
    bool more = deliver(ev, noticeBatch);
    if (multi->deleted || !ev->cycle) {
        return;
    }
    if (more) {
        setTimer(ev, 0);
    } else if (multi->runningTransfers == 0) {
        stopCycle(ev);
        evalPostCommand(multi);
    } else {
        ensureTimer(ev);
    }
}

void timerFired(ClientData clientData) {
    auto *ev = static_cast<curlMultiEvents *>(clientData);
    ev->timer = nullptr;
    if (!ev->cycle || callOnStack(ev)) {
        return;
    }
    curlHold<curlMultiState> hold(ev->multi);
    step(ev, CURL_SOCKET_TIMEOUT, 0);
    afterSteps(ev);
}

}  // namespace

bool curlEventsReady(curlMultiEvents *ev, const curlReadySocket *ready, int count) {
    curlMultiState *multi = ev->multi;
    if (multi->deleted || !ev->cycle) {
        return true;
    }
    if (callOnStack(ev)) {
        return false;
    }
    curlHold<curlMultiState> hold(multi);
    for (int i = 0; i < count && !multi->deleted; i++) {
        step(ev, ready[i].socket, ready[i].cselect);
    }
    // Armed before the scripts run: one that waits in the event loop may wait for these sockets.
    if (!multi->deleted && ev->cycle) {
        curlWatcherArm(ev->watcher, true);
    }
    afterSteps(ev);
    return true;
}

void curlEventsRetain(curlMultiEvents *ev) {
    curlRetain(ev->multi);
}

void curlEventsRelease(curlMultiEvents *ev) {
    curlRelease(ev->multi);
}

namespace {

// The notifier makes its own descriptors (Tcl 8.6: a pipe, and a thread that selects) the first
// time it waits. That is done with the thread's first multi handle, before its cycle may have
// opened a thousand sockets, so that their numbers stay low; a program without multi handles
// starts none of it.
void threadInit() {
    static Tcl_ThreadDataKey doneKey;
    int *done = static_cast<int *>(Tcl_GetThreadData(&doneKey, sizeof(int)));
    if (*done) {
        return;
    }
    *done = 1;
    curlWatcherThreadInit();
    Tcl_Time now = {0, 0};
    Tcl_WaitForEvent(&now);
}

}  // namespace

int curlEventsCreate(curlMultiState *multi) {
    threadInit();
    auto *ev = new (std::nothrow) curlMultiEvents();
    if (ev == nullptr) {
        return TCL_ERROR;
    }
    ev->multi = multi;
    ev->watcher = curlWatcherOpen(ev);
    if (ev->watcher == nullptr) {
        delete ev;
        return TCL_ERROR;
    }
    multi->events = ev;
    curl_multi_setopt(multi->multiHandle, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_SOCKETDATA, ev);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi->multiHandle, CURLMOPT_TIMERDATA, ev);
    return TCL_OK;
}

// The command is gone: nothing of Tcl's event machinery may point at the record any more.
void curlEventsStop(curlMultiState *multi) {
    if (multi->events) {
        stopCycle(multi->events);
    }
}

// With the record, after libcurl's handle (whose clean-up still reports its sockets) is gone.
void curlEventsFree(curlMultiState *multi) {
    curlMultiEvents *ev = multi->events;
    if (ev == nullptr) {
        return;
    }
    stopCycle(ev);
    curlWatcherClose(ev->watcher);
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
    if (!ev->cycle) {
        startCycle(ev);
    }
    // From a callback: the first step comes when the call on the stack has returned.
    if (callOnStack(ev)) {
        return TCL_OK;
    }
    step(ev, CURL_SOCKET_TIMEOUT, 0);
    if (multi->deleted || !ev->cycle) {
        return TCL_OK;
    }
    // The sockets that the first step opens are watched once it is over: a socket added to a set
    // that the thread's epoll descriptor already holds costs the kernel a check of the nested sets.
    curlWatcherArm(ev->watcher, true);
    // Finished already: the scripts and the post command still come from the event loop.
    if (multi->runningTransfers == 0 || !ev->notices.empty()) {
        setTimer(ev, 0);
    }
    ensureTimer(ev);
    return TCL_OK;
}

// A step by hand (perform): the transfers it finished, their -command scripts now; a cycle that it
// finished ends from the event loop.
void curlEventsAfterPerform(curlMultiState *multi, int running) {
    curlMultiEvents *ev = multi->events;
    curlMessagesCollect(multi);
    deliver(ev, SIZE_MAX);
    if (multi->deleted || !ev->cycle) {
        return;
    }
    multi->runningTransfers = running;
    if (running == 0) {
        setTimer(ev, 0);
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

// Every libcurl call of the multi handle has returned: what came up meanwhile is taken up.
void curlEventsCallReturned(curlMultiState *multi) {
    curlMultiEvents *ev = multi->events;
    if (!ev->due) {
        return;
    }
    ev->due = false;
    if (ev->cycle) {
        curlWatcherArm(ev->watcher, true);
        setTimer(ev, 0);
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
