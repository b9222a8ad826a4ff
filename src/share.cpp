// Share handles: scurlN commands and the process-wide locks that guard shared data.

#include "fetchwire.h"

namespace {

// One mutex per kind of shared data, common to every share handle of the process.
Tcl_Mutex cookieLock;
Tcl_Mutex dnsLock;
Tcl_Mutex sslLock;
Tcl_Mutex connectLock;

const char *const shareCmd[] = {"share", "unshare", "cleanup", nullptr};
enum ShareCommand { ShareCmd, UnshareCmd, CleanupCmd };

const char *const lockData[] = {"cookies", "dns", nullptr};
constexpr curl_lock_data lockDataKinds[] = {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS};

Tcl_Mutex *mutexFor(curl_lock_data data) {
    switch (data) {
    case CURL_LOCK_DATA_COOKIE:
        return &cookieLock;
    case CURL_LOCK_DATA_DNS:
        return &dnsLock;
    case CURL_LOCK_DATA_SSL_SESSION:
        return &sslLock;
    case CURL_LOCK_DATA_CONNECT:
        return &connectLock;
    default:
        return nullptr;
    }
}

// Every lock is exclusive, whatever kind of access libcurl asks for.
void curlShareLockFunc(CURL *, curl_lock_data data, curl_lock_access, void *) {
    if (Tcl_Mutex *mutex = mutexFor(data)) {
        Tcl_MutexLock(mutex);
    }
}

void curlShareUnLockFunc(CURL *, curl_lock_data data, void *) {
    if (Tcl_Mutex *mutex = mutexFor(data)) {
        Tcl_MutexUnlock(mutex);
    }
}

// The last reference is gone: no easy handle uses the share handle any more.
void freeShare(char *data) {
    auto *share = reinterpret_cast<curlShareState *>(data);
    curl_share_cleanup(share->shareHandle);
    Tcl_Free(data);
}

}  // namespace

int curlShareInitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    auto *share = reinterpret_cast<curlShareState *>(Tcl_AttemptAlloc(sizeof(curlShareState)));
    if (share == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't allocate memory", -1));
        return TCL_ERROR;
    }
    share->commandToken = nullptr;
    share->shareHandle = nullptr;
    CURLSH *handle = curl_share_init();
    if (handle == nullptr) {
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
    return TCL_OK;
}

char *curlCreateShareObjCmd(Tcl_Interp *interp, curlShareState *shcurlData) {
    char *name = curlNewCommandName(interp, "scurl");
    shcurlData->commandToken =
        Tcl_CreateObjCommand(interp, name, curlShareObjCmd, shcurlData, curlCleanUpShareCmd);
    return name;
}

int curlShareObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *share = static_cast<curlShareState *>(clientData);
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
    Tcl_EventuallyFree(clientData, freeShare);
}

void curlShareKeep(curlShareState *share) {
    if (share) {
        Tcl_Preserve(share);
    }
}

void curlShareRelease(curlShareState *share) {
    if (share) {
        Tcl_Release(share);
    }
}
