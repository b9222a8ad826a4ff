// Fetchwire: the multi side. The record behind every mcurlN command, its list of added easy
// handles, and the event that the event-loop source queues.

#ifndef FETCHWIRE_MULTI_H
#define FETCHWIRE_MULTI_H

#include "fetchwire.h"

#include <sys/select.h>

// One addhandle: remembers under which name an easy handle was added. The entry holds a reference
// on the easy record, so a handle deleted from inside a transfer stays valid until the multi handle
// has taken it out.
struct curlEasyNameEntry {
    CURL *easyHandle;            // the handle that was added; compared by identity only
    curlEasyState *easyState;    // its record (held by this entry)
    char *name;                  // the word given to addhandle, exactly as written; owned
    curlEasyNameEntry *next;     // following entry; null at the tail
};

// The record behind one mcurlN command; its lifetime follows the rule in fetchwire.h.
struct curlMultiState {
    int refCount;                // holders of the record
    CURLM *multiHandle;          // libcurl multi handle; cleaned up once
    Tcl_Command commandToken;    // token of the mcurlN command
    Tcl_Interp *interp;          // interpreter of ::curl::multiinit; the post command runs here
    curlEasyNameEntry *nameListHead; // first added easy handle, or null
    curlEasyNameEntry *nameListTail; // last added easy handle, or null
    fd_set readSet;              // scratch sets for curl_multi_fdset and select
    fd_set writeSet;
    fd_set exceptSet;
    int runningTransfers;        // transfers still running after the last step of the event cycle
    Tcl_Obj *postCommand;        // script evaluated when no transfer is left running; held
    int eventSources;            // event sources installed for this record by auto
    fd_set watchedSet;           // descriptors with a Tcl file handler for this record
    int watchedMax;              // highest descriptor in watchedSet, -1 for none
    int performing;              // libcurl calls of this multi handle, or of one of its easy handles,
                                 // now on the C stack: nothing may be taken out or cleaned up
    int fromEventLoop;           // those calls come from the event loop: a failing callback script
                                 // is reported as a background error
    int settling;                // deferred clean-up running (see curlMultiSettle)
    int deleted;                 // the command is gone; the record waits for its last holder
};

// The event that the check procedure queues: one step of the multi handle's transfers.
struct curlMultiEvent {
    Tcl_Event header;            // proc and nextPtr, for Tcl's event queue
    curlMultiState *multiState;  // the record the event steps; not owned
};

// Brackets a libcurl call on the multi handle that can call back (perform, socket actions,
// add and remove, cleanup): holds the record and counts the call, and once the outermost call has
// returned does what was deferred (curlMultiSettle).
class curlMultiCall {
public:
    explicit curlMultiCall(curlMultiState *multi, bool fromEventLoop = false);
    ~curlMultiCall();
    curlMultiCall(const curlMultiCall &) = delete;
    curlMultiCall &operator=(const curlMultiCall &) = delete;
private:
    curlHold<curlMultiState> hold_;
    curlMultiState *multi_;
    bool fromEventLoop_;
};
// No libcurl call of the multi handle is on the stack: take out easy handles whose command went
// away, or, once the multi command is gone, release everything the record holds.
void curlMultiSettle(curlMultiState *multi);
CURLMcode curlMultiReleaseResources(curlMultiState *multi);
void curlMultiSweepDeleted(curlMultiState *multi);
void curlFreeMulti(curlMultiState *multi);

int curlInitMultiObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
char *curlCreateMultiObjCmd(Tcl_Interp *interp, curlMultiState *curlMultiData);
int curlMultiObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void curlMultiDeleteCmd(ClientData clientData);
int curlAddMultiHandle(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objvPtr);
int curlRemoveMultiHandle(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objvPtr);
int curlReturnCURLMcode(Tcl_Interp *interp, CURLMcode errorCode);
int curlMultiPerform(Tcl_Interp *interp, curlMultiState *multi);
int curlMultiGetInfo(Tcl_Interp *interp, curlMultiState *multi);
int curlMultiActiveTransfers(Tcl_Interp *interp, curlMultiState *multi);
int curlMultiGetActiveTransfers(curlMultiState *multi);
int curlMultiConfigTransfer(Tcl_Interp *interp, curlMultiState *multi, int objc, Tcl_Obj *const objv[]);
int curlMultiSetOpts(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objv, int tableIndex);
int SetMultiOptLong(Tcl_Interp *interp, CURLM *curlMultiHandle, CURLMoption opt, int tableIndex,
                    Tcl_Obj *tclObj);
curlEasyState *curlGetEasyHandle(Tcl_Interp *interp, Tcl_Obj *nameObjPtr);
void curlEasyHandleListAdd(curlMultiState *multi, curlEasyState *easy, const char *name);
void curlEasyHandleListRemove(curlMultiState *multi, CURL *easyHandle);
char *curlGetEasyName(curlMultiState *multi, CURL *easyHandle);
void curlMultiDetachEasy(curlMultiState *multi, curlEasyState *easy);

int curlMultiAutoTransfer(Tcl_Interp *interp, curlMultiState *multi, int objc, Tcl_Obj *const objv[]);
void curlEventSetup(ClientData clientData, int flags);
void curlStopWatching(curlMultiState *multi);
int curlWatchDescriptors(curlMultiState *multi);
void curlEventCheck(ClientData clientData, int flags);
int curlEventProc(Tcl_Event *evPtr, int flags);

#endif
