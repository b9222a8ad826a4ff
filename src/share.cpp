// Share handles: scurlN commands and the process-wide locks that guard shared data.

#include "fetchwire.h"

#include <new>

namespace {

// A lock that the thread holding it may take again. Built on Tcl's own mutex and condition, which
// every platform and compiler flavour that Tcl builds with has.
class curlReentrantLock {
public:
    curlReentrantLock() = default;
    curlReentrantLock(const curlReentrantLock &) = delete;
    curlReentrantLock &operator=(const curlReentrantLock &) = delete;
    ~curlReentrantLock() {
        Tcl_ConditionFinalize(&released);
        Tcl_MutexFinalize(&guard);
    }

    void lock() {
        Tcl_ThreadId self = Tcl_GetCurrentThread();
        Tcl_MutexLock(&guard);
        while (depth > 0 && owner != self) {
            Tcl_ConditionWait(&released, &guard, nullptr);
        }
        owner = self;
        ++depth;
        Tcl_MutexUnlock(&guard);
    }

    void unlock() {
        Tcl_MutexLock(&guard);
        if (--depth == 0) {
            owner = nullptr;
            Tcl_ConditionNotify(&released);
        }
        Tcl_MutexUnlock(&guard);
    }

private:
    Tcl_Mutex guard = nullptr;
    Tcl_Condition released = nullptr;
    Tcl_ThreadId owner = nullptr;  // meaningful while depth > 0
    int depth = 0;
};

}  // namespace

// The locks of one share handle: one per kind of shared data. Each is re-entrant on the thread
// that holds it, so that a callback running while libcurl holds a lock (the debug function on an
// "Added cookie" line, say) can use the shared data, or start a transfer of its own, without a
// deadlock; other threads still wait. Share handles do not wait for one another.
struct curlShareLocks {
    curlReentrantLock cookies;
    curlReentrantLock dns;
    curlReentrantLock sslSessions;
    curlReentrantLock connections;
};

namespace {

const char *const shareCmd[] = {"share", "unshare", "cleanup", nullptr};
enum ShareCommand { ShareCmd, UnshareCmd, CleanupCmd };

const char *const lockData[] = {"cookies", "dns", nullptr};
constexpr curl_lock_data lockDataKinds[] = {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS};

curlReentrantLock *mutexFor(void *userData, curl_lock_data data) {
    auto *locks = static_cast<curlShareLocks *>(userData);
    switch (data) {
    case CURL_LOCK_DATA_COOKIE:
        return &locks->cookies;
    case CURL_LOCK_DATA_DNS:
        return &locks->dns;
    case CURL_LOCK_DATA_SSL_SESSION:
        return &locks->sslSessions;
    case CURL_LOCK_DATA_CONNECT:
        return &locks->connections;
    default:
        return nullptr;
    }
}

// Every lock is exclusive, whatever kind of access libcurl asks for.
void curlShareLockFunc(CURL *, curl_lock_data data, curl_lock_access, void *userData) {
    if (curlReentrantLock *mutex = mutexFor(userData, data)) {
        mutex->lock();
    }
}

void curlShareUnLockFunc(CURL *, curl_lock_data data, void *userData) {
    if (curlReentrantLock *mutex = mutexFor(userData, data)) {
        mutex->unlock();
    }
}

}  // namespace

// The last reference is gone: no easy handle uses the share handle any more.
void curlFreeShare(curlShareState *share) {
    curl_share_cleanup(share->shareHandle);
    delete share->locks;
    Tcl_Free(reinterpret_cast<char *>(share));
}

int curlShareInitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    auto *share = reinterpret_cast<curlShareState *>(Tcl_AttemptAlloc(sizeof(curlShareState)));
    if (share == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't allocate memory", -1));
        return TCL_ERROR;
    }
    share->refCount = 1;
    share->commandToken = nullptr;
    share->interp = interp;
    share->shareHandle = nullptr;
    share->locks = new (std::nothrow) curlShareLocks;
    CURLSH *handle = share->locks ? curl_share_init() : nullptr;
    if (handle == nullptr) {
        delete share->locks;
        Tcl_Free(reinterpret_cast<char *>(share));
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't create share handle", -1));
        return TCL_ERROR;
    }
    char *name = curlCreateShareObjCmd(interp, share);
    share->shareHandle = handle;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    Tcl_Free(name);
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, curlShareLockFunc);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, curlShareUnLockFunc);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, share->locks);
    return TCL_OK;
}

char *curlCreateShareObjCmd(Tcl_Interp *interp, curlShareState *shcurlData) {
    return curlCreateNamedCommand(interp, "scurl", curlShareObjCmd, shcurlData,
                                  curlCleanUpShareCmd, &shcurlData->commandToken);
}

int curlShareObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *share = static_cast<curlShareState *>(clientData);
    curlHold<curlShareState> hold(share);
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option arg ?arg?");
        return TCL_ERROR;
    }
    int tableIndex;
    if (Tcl_GetIndexFromObj(interp, objv[1], shareCmd, "option", TCL_EXACT, &tableIndex) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (tableIndex) {
    case ShareCmd:
    case UnshareCmd: {
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 1, objv, "option arg ?arg?");
            return TCL_ERROR;
        }
        int dataIndex;
        if (Tcl_GetIndexFromObj(interp, objv[2], lockData, "data to lock ", TCL_EXACT, &dataIndex)
            != TCL_OK) {
            return TCL_ERROR;
        }
        curl_share_setopt(share->shareHandle, tableIndex == ShareCmd ? CURLSHOPT_SHARE : CURLSHOPT_UNSHARE,
                          lockDataKinds[dataIndex]);
        break;
    }
    case CleanupCmd:
        Tcl_DeleteCommandFromToken(interp, share->commandToken);
        break;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The command goes; the share handle itself lives on until the last easy handle using it is done.
void curlCleanUpShareCmd(ClientData clientData) {
    curlShareCommandGone(static_cast<curlShareState *>(clientData));
}
