// Multi handles: mcurlN commands that run several easy handles at once, stepped by the script or
// driven by the Tcl event loop.

#include "multi.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

// The first entry of each easy handle in the list, and how many it has: thousands of handles are
// found, counted and taken out without a walk of the list.
struct curlEasyIndex {
    struct Slot {
        curlEasyNameEntry *first;
        int entries;
    };
    std::unordered_map<CURL *, Slot> slots;
};

namespace {

const char *const multiCommandTable[] = {"addhandle", "removehandle", "perform", "cleanup",
                                         "getinfo", "active", "auto", "configure", nullptr};
enum MultiCommand {
    AddhandleCmd, RemovehandleCmd, PerformCmd, CleanupCmd, GetinfoCmd, ActiveCmd, AutoCmd, ConfigureCmd
};

// The two options of old first, then the other number options of libcurl's multi handle (libcurl
// lists them nowhere at run time; one that the running libcurl lacks is refused by it).
struct MultiOptionRow {
    CURLMoption option;
    bool wide;                   // curl_off_t rather than long
};
constexpr MultiOptionRow multiOptionRows[] = {
    {CURLMOPT_PIPELINING, false}, {CURLMOPT_MAXCONNECTS, false},
    {CURLMOPT_MAX_HOST_CONNECTIONS, false}, {CURLMOPT_MAX_TOTAL_CONNECTIONS, false},
    {CURLMOPT_MAX_CONCURRENT_STREAMS, false}, {CURLMOPT_MAX_PIPELINE_LENGTH, false},
    {CURLMOPT_CONTENT_LENGTH_PENALTY_SIZE, true}, {CURLMOPT_CHUNK_LENGTH_PENALTY_SIZE, true},
};
const char *const multiConfigTable[] = {
    "-pipelining", "-maxconnects", "-maxhostconnections", "-maxtotalconnections",
    "-maxconcurrentstreams", "-maxpipelinelength", "-contentlengthpenaltysize",
    "-chunklengthpenaltysize", nullptr};
static_assert(sizeof multiOptionRows / sizeof multiOptionRows[0]
                  == sizeof multiConfigTable / sizeof multiConfigTable[0] - 1,
              "one row per multi option");

int refuseWhilePerforming(Tcl_Interp *interp, const curlMultiState *multi, const char *what) {
    if (!multi->performing) {
        return TCL_OK;
    }
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("%s is not allowed while this multi handle is performing", what));
    return TCL_ERROR;
}

// Frees an entry and drops its reference on the easy record (which may free that record).
void freeNameEntry(curlEasyNameEntry *entry) {
    curlEasyState *easy = entry->easyState;
    Tcl_Free(entry->name);
    if (entry->command) {
        Tcl_DecrRefCount(entry->command);
    }
    Tcl_Free(reinterpret_cast<char *>(entry));
    easy->listedEntries--;
    curlRelease(easy);
}

bool stillListed(const curlMultiState *multi, CURL *easyHandle) {
    return curlFindEasyEntry(multi, easyHandle) != nullptr;
}

// One curl_multi_perform loop, as perform does it. Nothing that libcurl uses may be freed while it
// runs (the call scope), and easy handles deleted from their callbacks are taken out afterwards.
CURLMcode performTransfers(curlMultiState *multi, int *running) {
    curlMultiCall call(multi);
    CURLMcode code;
    do {
        code = curl_multi_perform(multi->multiHandle, running);
    } while (code == CURLM_CALL_MULTI_PERFORM);
    return code;
}

}  // namespace

// Takes out every easy handle whose command went away during the calls that just returned.
void curlMultiSweepDeleted(curlMultiState *multi) {
    // Nothing to look for unless an easy command went away since the last look.
    unsigned deletions = curlEasyDeletions();
    if (multi->sweptDeletions == deletions) {
        return;
    }
    multi->sweptDeletions = deletions;
    bool found = true;
    while (found && !multi->deleted) {
        found = false;
        for (curlEasyNameEntry *entry = multi->nameListHead; entry; entry = entry->next) {
            if (entry->easyState->deleted) {
                curlMultiDetachEasy(multi, entry->easyState);
                found = true;
                break;
            }
        }
    }
}

// Everything the multi record holds besides its own memory; returns curl_multi_cleanup's code. When
// libcurl refuses (a call from inside one of its callbacks) the handle stays for a later try.
CURLMcode curlMultiReleaseResources(curlMultiState *multi) {
    while (multi->nameListHead) {
        curlEasyNameEntry *entry = multi->nameListHead;
        multi->nameListHead = entry->next;
        if (multi->nameListHead == nullptr) {
            multi->nameListTail = nullptr;
        }
        if (entry->easyState->multi == multi) {
            entry->easyState->multi = nullptr;
        }
        freeNameEntry(entry);
    }
    multi->index->slots.clear();
    // Taken from the record first, so that nothing reached from inside the call cleans it up again.
    CURLM *handle = multi->multiHandle;
    multi->multiHandle = nullptr;
    CURLMcode code;
    {
        curlMultiCall call(multi);
        code = curl_multi_cleanup(handle);
    }
    if (code == CURLM_RECURSIVE_API_CALL) {
        multi->multiHandle = handle;
    }
    return code;
}

void curlFreeMulti(curlMultiState *multi) {
    if (multi->multiHandle) {
        curl_multi_cleanup(multi->multiHandle);
    }
    curlEventsFree(multi);
    delete multi->index;
    curlForgetScript(&multi->postCommand);
    Tcl_Free(reinterpret_cast<char *>(multi));
}

int curlInitMultiObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    auto *multi = reinterpret_cast<curlMultiState *>(Tcl_AttemptAlloc(sizeof(curlMultiState)));
    if (multi == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't allocate memory", -1));
        return TCL_ERROR;
    }
    memset(multi, 0, sizeof(curlMultiState));
    multi->refCount = 1;
    multi->interp = interp;
    multi->multiHandle = curl_multi_init();
    multi->index = new (std::nothrow) curlEasyIndex();
    if (multi->multiHandle == nullptr || multi->index == nullptr || curlEventsCreate(multi) != TCL_OK) {
        if (multi->multiHandle) {
            curl_multi_cleanup(multi->multiHandle);
        }
        delete multi->index;
        Tcl_Free(reinterpret_cast<char *>(multi));
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't open curl multi handle", -1));
        return TCL_ERROR;
    }
    char *name = curlCreateMultiObjCmd(interp, multi);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    Tcl_Free(name);
    return TCL_OK;
}

char *curlCreateMultiObjCmd(Tcl_Interp *interp, curlMultiState *curlMultiData) {
    return curlCreateNamedCommand(interp, "mcurl", curlMultiObjCmd, curlMultiData,
                                  curlMultiDeleteCmd, &curlMultiData->commandToken);
}

int curlMultiObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *multi = static_cast<curlMultiState *>(clientData);
    curlHold<curlMultiState> hold(multi);
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option arg ?arg?");
        return TCL_ERROR;
    }
    int tableIndex;
    if (Tcl_GetIndexFromObj(interp, objv[1], multiCommandTable, "option", TCL_EXACT, &tableIndex)
        != TCL_OK) {
        return TCL_ERROR;
    }
    switch (tableIndex) {
    case AddhandleCmd:
    case RemovehandleCmd:
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 1, objv, "option arg ?arg?");
            return TCL_ERROR;
        }
        if (tableIndex == RemovehandleCmd) {
            return curlRemoveMultiHandle(interp, multi, objv[2]);
        }
        // addhandle curlN ?-command prefix?: further words are ignored, as ever.
        return curlAddMultiHandle(interp, multi, objv[2],
                                  objc >= 5 && strcmp(Tcl_GetString(objv[3]), "-command") == 0
                                      ? objv[4] : nullptr);
    case PerformCmd:
        return curlMultiPerform(interp, multi);
    case CleanupCmd:
        if (refuseWhilePerforming(interp, multi, "cleanup") != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_DeleteCommandFromToken(interp, multi->commandToken);
        return TCL_OK;
    case GetinfoCmd:
        return curlMultiGetInfo(interp, multi);
    case ActiveCmd:
        return curlMultiActiveTransfers(interp, multi);
    case AutoCmd:
        return curlMultiAutoTransfer(interp, multi, objc, objv);
    case ConfigureCmd:
        return curlMultiConfigTransfer(interp, multi, objc, objv);
    }
    return TCL_ERROR;
}

// The command is gone: its cycle and queued events go with it, so nothing in Tcl's event machinery
// points at the record.
void curlMultiDeleteCmd(ClientData clientData) {
    auto *multi = static_cast<curlMultiState *>(clientData);
    curlEventsStop(multi);
    curlMultiCommandGone(multi);
}

curlEasyState *curlGetEasyHandle(Tcl_Interp *interp, Tcl_Obj *nameObjPtr) {
    Tcl_CmdInfo info;
    const char *name = Tcl_GetString(nameObjPtr);
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != curlObjCmd) {
        return nullptr;
    }
    return static_cast<curlEasyState *>(info.objClientData);
}

namespace {

int noEasyHandle(Tcl_Interp *interp, Tcl_Obj *word) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("no easy handle named \"%s\"", Tcl_GetString(word)));
    return TCL_ERROR;
}

}  // namespace

int curlAddMultiHandle(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objvPtr,
                       Tcl_Obj *command) {
    curlEasyState *easy = curlGetEasyHandle(interp, objvPtr);
    if (easy == nullptr) {
        return noEasyHandle(interp, objvPtr);
    }
    // A handle that is already transferring keeps its streams: libcurl refuses the second add.
    bool opened = !curlTransferRunning(easy);
    if (opened) {
        if (curlOpenFiles(interp, easy) || curlSetPostData(interp, easy)) {
            curlCloseFiles(easy);
            return TCL_ERROR;
        }
    }
    CURLMcode code;
    {
        curlMultiCall call(multi);
        code = curl_multi_add_handle(multi->multiHandle, easy->easyHandle);
    }
    // A refused add leaves no entry and no command behind; streams it opened are closed again,
    // as when opening fails.
    if (code != CURLM_OK) {
        if (opened && !curlTransferRunning(easy)) {
            curlCloseFiles(easy);
        }
        return curlReturnCURLMcode(interp, code);
    }
    curlEasyHandleListAdd(multi, easy, Tcl_GetString(objvPtr));
    if (command && Tcl_GetCharLength(command) > 0) {
        multi->nameListTail->command = Tcl_DuplicateObj(command);
        Tcl_IncrRefCount(multi->nameListTail->command);
    }
    easy->multi = multi;
    curlEventsHandlesChanged(multi, 1);
    return curlReturnCURLMcode(interp, code);
}

int curlRemoveMultiHandle(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objvPtr) {
    if (refuseWhilePerforming(interp, multi, "removehandle") != TCL_OK) {
        return TCL_ERROR;
    }
    curlEasyState *easy = curlGetEasyHandle(interp, objvPtr);
    if (easy == nullptr) {
        return noEasyHandle(interp, objvPtr);
    }
    curlHold<curlEasyState> keep(easy);
    CURLMcode code;
    {
        curlMultiCall call(multi);
        code = curl_multi_remove_handle(multi->multiHandle, easy->easyHandle);
    }
    if (multi->deleted) {
        return curlReturnCURLMcode(interp, code);
    }
    if (code == CURLM_OK) {
        curlMessagesForget(multi, easy->easyHandle);
        curlEventsHandlesChanged(multi, 0);
    }
    curlEasyHandleListRemove(multi, easy->easyHandle);
    if (easy->multi == multi && (code == CURLM_OK || !stillListed(multi, easy->easyHandle))) {
        easy->multi = nullptr;
    }
    // Files and form of a handle still transferring elsewhere stay as they are.
    if (!curlTransferRunning(easy)) {
        curlEndTransfer(easy);
    }
    return curlReturnCURLMcode(interp, code);
}

// Takes an easy handle out of the multi handle for good: libcurl lets go of it, every entry of it
// is dropped, and its streams are closed.
void curlMultiDetachEasy(curlMultiState *multi, curlEasyState *easy) {
    curlHold<curlEasyState> keep(easy);
    curlMultiCall call(multi);
    if (curl_multi_remove_handle(multi->multiHandle, easy->easyHandle) == CURLM_OK && !multi->deleted) {
        curlMessagesForget(multi, easy->easyHandle);
        curlEventsHandlesChanged(multi, 0);
    }
    if (easy->multi == multi) {
        easy->multi = nullptr;
    }
    while (stillListed(multi, easy->easyHandle)) {
        curlEasyHandleListRemove(multi, easy->easyHandle);
    }
    curlCloseFiles(easy);
    curlResetPostData(easy);
}

int curlReturnCURLMcode(Tcl_Interp *interp, CURLMcode errorCode) {
    Tcl_SetObjResult(interp, Tcl_NewIntObj(errorCode));
    return errorCode > 0 ? TCL_ERROR : TCL_OK;
}

int curlMultiPerform(Tcl_Interp *interp, curlMultiState *multi) {
    // From a callback of its own transfers: libcurl's own answer to such a call, as a code.
    if (multi->performing) {
        return curlReturnCURLMcode(interp, CURLM_RECURSIVE_API_CALL);
    }
    int running = 0;
    CURLMcode code = performTransfers(multi, &running);
    if (!multi->deleted) {
        curlEventsAfterPerform(multi, running);
    }
    if (code != CURLM_OK) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(running));
    return TCL_OK;
}

int curlMultiGetInfo(Tcl_Interp *interp, curlMultiState *multi) {
    int waiting = 0;
    curlMultiMessage message;
    curlMessagesCollect(multi);
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    if (curlMessagesNext(multi, &message, &waiting)) {
        const char *name = curlGetEasyName(multi, message.easyHandle);
        Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj(name ? name : "", -1));
        Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(message.kind));
        Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(message.result));
        Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(waiting));
    } else {
        Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj("", -1));
        for (int i = 0; i < 3; i++) {
            Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(0));
        }
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

int curlMultiActiveTransfers(Tcl_Interp *interp, curlMultiState *multi) {
    int ready = curlMultiGetActiveTransfers(multi);
    if (ready == -1) {
        Tcl_ResetResult(interp);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(ready));
    return TCL_OK;
}

// Waits on libcurl's sockets for up to a second, but never past libcurl's own time-out, so a
// transfer that libcurl drives by timer (a connect time-out, a retry, the next step of a resolve)
// is not held up. With nothing to wait on, curl_multi_poll sleeps instead (select with no
// descriptor fails at once on Windows); so does a call from inside one of the handle's callbacks,
// which libcurl refuses.
int curlMultiGetActiveTransfers(curlMultiState *multi) {
    constexpr int boundMs = 1000;
    int ready = 0;
    CURLMcode code = curl_multi_poll(multi->multiHandle, nullptr, 0, boundMs, &ready);
    if (code == CURLM_RECURSIVE_API_CALL) {
        Tcl_Sleep(boundMs);
        return 0;
    }
    return code == CURLM_OK ? ready : -1;
}

int curlMultiConfigTransfer(Tcl_Interp *interp, curlMultiState *multi, int objc, Tcl_Obj *const objv[]) {
    for (int i = 2; i < objc; i += 2) {
        int tableIndex;
        if (Tcl_GetIndexFromObj(interp, objv[i], multiConfigTable, "option", TCL_EXACT, &tableIndex)
            != TCL_OK) {
            return TCL_ERROR;
        }
        if (i == objc - 1) {
            char message[500];
            snprintf(message, sizeof message, "Empty value for %s", multiConfigTable[tableIndex]);
            Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
            return TCL_ERROR;
        }
        if (curlMultiSetOpts(interp, multi, objv[i + 1], tableIndex)) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

int curlMultiSetOpts(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objv, int tableIndex) {
    const MultiOptionRow &row = multiOptionRows[tableIndex];
    if (!row.wide) {
        return SetMultiOptLong(interp, multi->multiHandle, row.option, tableIndex, objv);
    }
    Tcl_WideInt number;
    if (Tcl_GetWideIntFromObj(nullptr, objv, &number) == TCL_OK
        && curl_multi_setopt(multi->multiHandle, row.option, static_cast<curl_off_t>(number))
               == CURLM_OK) {
        return 0;
    }
    curlErrorSetOpt(interp, multiConfigTable[tableIndex], Tcl_GetString(objv));
    return 1;
}

Tcl_Obj *curlMultiOptionList() {
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (size_t i = 0; multiConfigTable[i]; i++) {
        Tcl_Obj *pair[] = {Tcl_NewStringObj(multiConfigTable[i], -1),
                           Tcl_NewStringObj(multiOptionRows[i].wide ? "wideinteger" : "integer", -1)};
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewListObj(2, pair));
    }
    return result;
}

int SetMultiOptLong(Tcl_Interp *interp, CURLM *curlMultiHandle, CURLMoption opt, int tableIndex,
                    Tcl_Obj *tclObj) {
    long number;
    if (Tcl_GetLongFromObj(nullptr, tclObj, &number) == TCL_OK
        && curl_multi_setopt(curlMultiHandle, opt, number) == CURLM_OK) {
        return 0;
    }
    curlErrorSetOpt(interp, multiConfigTable[tableIndex], Tcl_GetString(tclObj));
    return 1;
}

void curlEasyHandleListAdd(curlMultiState *multi, curlEasyState *easy, const char *name) {
    auto *entry = reinterpret_cast<curlEasyNameEntry *>(Tcl_Alloc(sizeof(curlEasyNameEntry)));
    entry->easyHandle = easy->easyHandle;
    entry->easyState = easy;
    entry->name = curlstrdup(name);
    entry->command = nullptr;
    entry->next = nullptr;
    entry->prev = multi->nameListTail;
    curlRetain(easy);
    easy->listedEntries++;
    if (multi->nameListTail) {
        multi->nameListTail->next = entry;
    } else {
        multi->nameListHead = entry;
    }
    multi->nameListTail = entry;
    auto &slot = multi->index->slots[entry->easyHandle];
    if (slot.entries++ == 0) {
        slot.first = entry;
    }
}

void curlEasyHandleListRemove(curlMultiState *multi, CURL *easyHandle) {
    auto found = multi->index->slots.find(easyHandle);
    if (found == multi->index->slots.end()) {
        return;
    }
    curlEasyNameEntry *entry = found->second.first;
    if (--found->second.entries == 0) {
        multi->index->slots.erase(found);
    } else {
        curlEasyNameEntry *next = entry->next;
        while (next->easyHandle != easyHandle) {
            next = next->next;
        }
        found->second.first = next;
    }
    (entry->prev ? entry->prev->next : multi->nameListHead) = entry->next;
    (entry->next ? entry->next->prev : multi->nameListTail) = entry->prev;
    freeNameEntry(entry);
}

curlEasyNameEntry *curlFindEasyEntry(const curlMultiState *multi, CURL *easyHandle) {
    auto found = multi->index->slots.find(easyHandle);
    return found == multi->index->slots.end() ? nullptr : found->second.first;
}

char *curlGetEasyName(curlMultiState *multi, CURL *easyHandle) {
    curlEasyNameEntry *entry = curlFindEasyEntry(multi, easyHandle);
    return entry ? entry->name : nullptr;
}
