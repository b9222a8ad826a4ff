// The watcher-thread backend (Windows, where Tcl has no file handlers; it builds on Linux too, so
// that the tests run on it there). A thread, one per Tcl thread that runs a cycle and started with
// the first one, waits in select (Windows) or poll (elsewhere) on the sockets libcurl hands over,
// and is woken through a socket pair whenever that set changes. A socket it finds ready is left
// out until the core arms the multi handle again (one-shot, as with EPOLLONESHOT), and the Tcl
// thread is woken with Tcl_ThreadQueueEvent and Tcl_ThreadAlert; the event, served there, hands the
// ready sockets to the core.
//
// Under the lock: every watcher's sockets, its ready list and whether it is armed, the list of
// watchers, and the flags of both wake-ups. The watchers themselves belong to the Tcl thread; the
// thread's state goes when that Tcl thread has ended and the last watcher is closed.

#include "events.h"

#include <tcl.h>

#include <cstddef>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

constexpr curl_socket_t noSocket = INVALID_SOCKET;

void closeSocket(curl_socket_t s) {
    closesocket(s);
}

void setNonBlocking(curl_socket_t s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// Windows has no socket pair: two ends of a connection on the loopback.
bool openPair(curl_socket_t pair[2]) {
    curl_socket_t listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    pair[0] = pair[1] = noSocket;
    if (listener != noSocket
        && bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && listen(listener, 1) == 0
        && getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        pair[1] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (pair[1] != noSocket
            && connect(pair[1], reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            pair[0] = accept(listener, nullptr, nullptr);
        }
    }
    if (listener != noSocket) {
        closeSocket(listener);
    }
    if (pair[0] == noSocket) {
        if (pair[1] != noSocket) {
            closeSocket(pair[1]);
        }
        return false;
    }
    return true;
}

// Waits in select. Winsock's fd_set is a count and that many sockets: sets sized to the sockets at
// hand hold more than FD_SETSIZE, so every socket is waited on in one call.
class Waiter {
public:
    void clear() {
        sockets_.clear();
        for (auto &set : sets_) {
            set.assign(1, 0);
        }
    }
    void add(curl_socket_t s, int what) {
        sockets_.push_back(s);
        if (what & CURL_POLL_IN) {
            append(sets_[0], s);
        }
        if (what & CURL_POLL_OUT) {
            append(sets_[1], s);
        }
        append(sets_[2], s);       // a failed connect shows here
    }
    bool wait() {
        ready_.clear();
        if (select(0, asSet(sets_[0]), asSet(sets_[1]), asSet(sets_[2]), nullptr) == SOCKET_ERROR) {
            return false;
        }
        const int flags[] = {CURL_CSELECT_IN, CURL_CSELECT_OUT, CURL_CSELECT_ERR};
        for (int k = 0; k < 3; k++) {
            for (size_t j = 1; j <= static_cast<size_t>(sets_[k][0]); j++) {
                ready_[sets_[k][j]] |= flags[k];
            }
        }
        return true;
    }
    int readyAt(size_t i) const {
        auto found = ready_.find(sockets_[i]);
        return found == ready_.end() ? 0 : found->second;
    }
private:
    static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_set: a count, then the sockets");
    static void append(std::vector<SOCKET> &set, SOCKET s) {
        set.push_back(s);
        set[0] = set.size() - 1;
    }
    static fd_set *asSet(std::vector<SOCKET> &set) {
        return reinterpret_cast<fd_set *>(set.data());
    }
    std::vector<curl_socket_t> sockets_;
    std::vector<SOCKET> sets_[3];   // read, write, except; element 0 is the count
    std::unordered_map<SOCKET, int> ready_;
};

#else

constexpr curl_socket_t noSocket = -1;

void closeSocket(curl_socket_t s) {
    close(s);
}

void setNonBlocking(curl_socket_t s) {
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    fcntl(s, F_SETFD, FD_CLOEXEC);
}

bool openPair(curl_socket_t pair[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
}

// Waits in poll, which knows no limit on socket numbers.
class Waiter {
public:
    void clear() {
        fds_.clear();
    }
    void add(curl_socket_t s, int what) {
        short events = ((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0);
        fds_.push_back({s, events, 0});
    }
    bool wait() {
        int n;
        do {
            n = poll(fds_.data(), fds_.size(), -1);
        } while (n < 0 && errno == EINTR);
        return n >= 0;
    }
    int readyAt(size_t i) const {
        short r = fds_[i].revents;
        return ((r & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) | ((r & POLLOUT) ? CURL_CSELECT_OUT : 0)
               | ((r & (POLLERR | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
    }
private:
    std::vector<pollfd> fds_;
};

#endif

struct Entry {
    int what;                    // CURL_POLL_IN | CURL_POLL_OUT
    unsigned generation;         // the thread's count of changes when this entry last changed
    bool spent;                  // reported: left out until the core arms the watcher again
};

struct WatchThread {
    Tcl_Mutex lock;
    Tcl_ThreadId owner;          // the Tcl thread
    Tcl_ThreadId id;             // the watcher thread
    curl_socket_t wake[2];       // [0] in the thread's wait, [1] written to end it
    bool running;                // the thread was started and not yet joined
    bool stopped;                // the Tcl thread ended: nothing is watched any more
    bool stopping;               // the thread is to end
    bool wakeSent;               // a byte is on its way that the thread has not read
    bool alerted;                // an event is queued in the Tcl thread
    unsigned generation;         // changes so far
    int users;                   // open watchers, and the Tcl thread until it ends
    std::vector<curlWatcher *> watchers;
    std::deque<curlWatcher *> readyWatchers;  // in the order they were found ready
};

struct ReadyEvent {
    Tcl_Event header;
    WatchThread *thread;
};

}  // namespace

struct curlWatcher {
    curlMultiEvents *events;
    WatchThread *thread;
    // Under thread->lock:
    std::unordered_map<curl_socket_t, Entry> sockets;
    std::vector<curl_socket_t> spent;        // sockets reported since the last arming
    std::vector<curlReadySocket> ready;      // found ready, for the Tcl thread
    bool armed;
    bool queued;                             // in thread->readyWatchers
};

namespace {

Tcl_ThreadDataKey threadKey;

WatchThread *&threadSlot() {
    return *static_cast<WatchThread **>(Tcl_GetThreadData(&threadKey, sizeof(WatchThread *)));
}

void release(WatchThread *thread) {
    if (--thread->users == 0) {
        Tcl_MutexFinalize(&thread->lock);
        delete thread;
    }
}

// The lock is held.
void wakeLocked(WatchThread *thread) {
    thread->generation++;
    if (thread->running && !thread->wakeSent) {
        thread->wakeSent = true;
        send(thread->wake[1], "w", 1, 0);
    }
}

void drain(curl_socket_t s) {
    char buffer[64];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

int readyEventProc(Tcl_Event *event, int flags);

// The lock is held. Marks what the wait found, for the Tcl thread; returns whether to alert it.
bool takeResults(WatchThread *thread, const Waiter &waiter, const std::vector<curlWatcher *> &owners,
                 const std::vector<curl_socket_t> &sockets, const std::vector<unsigned> &generations) {
    if (waiter.readyAt(0)) {
        drain(thread->wake[0]);
        thread->wakeSent = false;
    }
    for (size_t i = 0; i < owners.size(); i++) {
        int cselect = waiter.readyAt(i + 1);
        if (cselect == 0) {
            continue;
        }
        curlWatcher *watcher = owners[i];
        bool open = false;
        for (curlWatcher *w : thread->watchers) {
            open = open || w == watcher;
        }
        auto found = open ? watcher->sockets.find(sockets[i]) : watcher->sockets.end();
        // A watcher closed, or a socket changed, since the wait began: the next wait tells.
        if (!open || !watcher->armed || found == watcher->sockets.end()
            || found->second.generation != generations[i] || found->second.spent) {
            continue;
        }
        found->second.spent = true;
        watcher->spent.push_back(sockets[i]);
        watcher->ready.push_back({sockets[i], cselect});
        if (!watcher->queued) {
            watcher->queued = true;
            thread->readyWatchers.push_back(watcher);
        }
    }
    if (thread->readyWatchers.empty() || thread->alerted) {
        return false;
    }
    thread->alerted = true;
    return true;
}

void watch(WatchThread *thread) {
    Waiter waiter;
    std::vector<curlWatcher *> owners;
    std::vector<curl_socket_t> sockets;
    std::vector<unsigned> generations;
    bool failed = false;
    Tcl_MutexLock(&thread->lock);
    while (!thread->stopping) {
        waiter.clear();
        owners.clear();
        sockets.clear();
        generations.clear();
        waiter.add(thread->wake[0], CURL_POLL_IN);
        // After a failed wait with nothing changed since, only the wake-up is waited for.
        for (curlWatcher *watcher : thread->watchers) {
            for (auto &entry : watcher->sockets) {
                if (watcher->armed && !entry.second.spent && !failed) {
                    waiter.add(entry.first, entry.second.what);
                    owners.push_back(watcher);
                    sockets.push_back(entry.first);
                    generations.push_back(entry.second.generation);
                }
            }
        }
        unsigned built = thread->generation;
        Tcl_MutexUnlock(&thread->lock);
        bool waited = waiter.wait();
        Tcl_MutexLock(&thread->lock);
        if (!waited && owners.empty()) {
            break;                 // the wake-up itself is broken: no wait can succeed
        }
        failed = !waited && built == thread->generation;
        if (waited && takeResults(thread, waiter, owners, sockets, generations)) {
            // Freed by Tcl once served: from Tcl's allocator.
            auto *event = reinterpret_cast<ReadyEvent *>(Tcl_Alloc(sizeof(ReadyEvent)));
            event->header.proc = readyEventProc;
            event->thread = thread;
            Tcl_ThreadQueueEvent(thread->owner, &event->header, TCL_QUEUE_TAIL);
            Tcl_ThreadAlert(thread->owner);
        }
    }
    Tcl_MutexUnlock(&thread->lock);
}

// Ends with Tcl_ExitThread (on Windows a Tcl thread that just returns keeps exit waiting), from a
// frame that holds nothing to unwind.
Tcl_ThreadCreateType watchMain(ClientData clientData) {
    watch(static_cast<WatchThread *>(clientData));
    Tcl_ExitThread(0);
    TCL_THREAD_CREATE_RETURN;
}

// In the Tcl thread: every watcher found ready, in turn. A watcher closed meanwhile has left the
// list, so each is taken from it under the lock, after the scripts of the one before have run.
int readyEventProc(Tcl_Event *event, int flags) {
    if (!(flags & TCL_FILE_EVENTS)) {
        return 0;
    }
    WatchThread *thread = reinterpret_cast<ReadyEvent *>(event)->thread;
    std::vector<curlReadySocket> ready;
    Tcl_MutexLock(&thread->lock);
    thread->alerted = false;
    size_t turn = thread->readyWatchers.size();
    while (turn-- > 0 && !thread->readyWatchers.empty()) {
        curlWatcher *watcher = thread->readyWatchers.front();
        thread->readyWatchers.pop_front();
        watcher->queued = false;
        ready.swap(watcher->ready);
        watcher->ready.clear();
        Tcl_MutexUnlock(&thread->lock);
        // Not taken (a libcurl call is on the stack): the sockets stay spent until armed again.
        curlEventsReady(watcher->events, ready.data(), static_cast<int>(ready.size()));
        Tcl_MutexLock(&thread->lock);
    }
    Tcl_MutexUnlock(&thread->lock);
    return 1;
}

void start(WatchThread *thread) {
    if (thread->running || thread->stopped) {
        return;
    }
    if (!openPair(thread->wake)) {
        return;
    }
    setNonBlocking(thread->wake[0]);
    setNonBlocking(thread->wake[1]);
    thread->owner = Tcl_GetCurrentThread();
    if (Tcl_CreateThread(&thread->id, watchMain, thread, TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE)
        != TCL_OK) {
        closeSocket(thread->wake[0]);
        closeSocket(thread->wake[1]);
        return;
    }
    thread->running = true;
}

// The Tcl thread ends (for the main thread: exit): the watcher thread ends first.
void threadExit(ClientData clientData) {
    auto *thread = static_cast<WatchThread *>(clientData);
    if (thread->running) {
        Tcl_MutexLock(&thread->lock);
        thread->stopping = true;
        wakeLocked(thread);
        Tcl_MutexUnlock(&thread->lock);
        int result;
        Tcl_JoinThread(thread->id, &result);
        closeSocket(thread->wake[0]);
        closeSocket(thread->wake[1]);
        thread->running = false;
    }
    thread->stopped = true;
    threadSlot() = nullptr;
    release(thread);
}

WatchThread *watchThread() {
    WatchThread *&slot = threadSlot();
    if (slot == nullptr) {
        slot = new (std::nothrow) WatchThread();
        if (slot) {
            slot->users = 1;
            Tcl_CreateThreadExitHandler(threadExit, slot);
        }
    }
    return slot;
}

}  // namespace

void curlWatcherThreadInit() {}

curlWatcher *curlWatcherOpen(curlMultiEvents *events) {
    WatchThread *thread = watchThread();
    if (thread == nullptr) {
        return nullptr;
    }
    auto *watcher = new (std::nothrow) curlWatcher();
    if (watcher == nullptr) {
        return nullptr;
    }
    watcher->events = events;
    watcher->thread = thread;
    thread->users++;
    Tcl_MutexLock(&thread->lock);
    thread->watchers.push_back(watcher);
    Tcl_MutexUnlock(&thread->lock);
    return watcher;
}

void curlWatcherClose(curlWatcher *watcher) {
    WatchThread *thread = watcher->thread;
    if (!thread->stopped) {
        Tcl_MutexLock(&thread->lock);
    }
    for (auto it = thread->watchers.begin(); it != thread->watchers.end(); ++it) {
        if (*it == watcher) {
            thread->watchers.erase(it);
            break;
        }
    }
    for (auto it = thread->readyWatchers.begin(); it != thread->readyWatchers.end(); ++it) {
        if (*it == watcher) {
            thread->readyWatchers.erase(it);
            break;
        }
    }
    if (!thread->stopped) {
        wakeLocked(thread);
        Tcl_MutexUnlock(&thread->lock);
    }
    delete watcher;
    release(thread);
}

void curlWatcherSet(curlWatcher *watcher, curl_socket_t socket, int what) {
    WatchThread *thread = watcher->thread;
    if (thread->stopped) {
        return;
    }
    Tcl_MutexLock(&thread->lock);
    if (what == 0) {
        watcher->sockets.erase(socket);
    } else {
        // A changed wish is watched at once, reported or not.
        watcher->sockets[socket] = {what, thread->generation + 1, false};
    }
    wakeLocked(thread);
    Tcl_MutexUnlock(&thread->lock);
}

void curlWatcherArm(curlWatcher *watcher, bool on) {
    WatchThread *thread = watcher->thread;
    if (thread->stopped) {
        return;
    }
    if (on) {
        start(thread);
    }
    Tcl_MutexLock(&thread->lock);
    bool changed = watcher->armed != on || !watcher->spent.empty();
    watcher->armed = on;
    for (curl_socket_t s : watcher->spent) {
        auto found = watcher->sockets.find(s);
        if (found != watcher->sockets.end()) {
            found->second.spent = false;
        }
    }
    watcher->spent.clear();
    if (!on) {
        watcher->ready.clear();
    }
    if (changed) {
        wakeLocked(thread);
    }
    Tcl_MutexUnlock(&thread->lock);
}
