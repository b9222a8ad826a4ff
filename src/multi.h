// Fetchwire: the multi side. The record behind every mcurlN command, its list of added easy
// handles, and the event that the event-loop source queues.

#ifndef FETCHWIRE_MULTI_H
#define FETCHWIRE_MULTI_H

#include "fetchwire.h"

#include <sys/select.h>

// One addhandle: remembers under which name an easy handle was added. The entry holds a reference
// (Tcl_Preserve) on the easy record, so a handle deleted from inside a transfer stays valid until
// the multi handle has taken it out.
struct curlEasyNameEntry {
    CURL *easyHandle;            // the handle that was added; compared by identity only
    curlEasyState *easyState;    // its record (preserved by this entry)
    char *name;                  // the word given to addhandle, exactly as written; owned
    curlEasyNameEntry *next;     // following entry; null at the tail
};

// The record behind one mcurlN command; freed (through Tcl_EventuallyFree) when the command is gone
// and no step of it is on the C stack.
struct curlMultiState {
    CURLM *multiHandle;          // libcurl multi handle; cleaned up once
    Tcl_Command commandToken;    // token of the mcurlN command
    Tcl_Interp *interp;          // interpreter of ::curl::multiinit; the post command runs here
    curlEasyNameEntry *nameListHead; // first added easy handle, or null
    curlEasyNameEntry *nameListTail; // last added easy handle, or null
    fd_set readSet;              // scratch sets for curl_multi_fdset and select
    fd_set writeSet;
    fd_set exceptSet;
    int runningTransfers;        // transfers still running after the last step of the event cycle
    char *postCommand;           // script evaluated when no transfer is left running; owned
    int eventSources;            // event sources installed for this record by auto
    fd_set watchedSet;           // descriptors with a Tcl file handler for this record
    int watchedMax;              // highest descriptor in watchedSet, -1 for none
    int performing;              // inside curl_multi_perform of this record
    int deleted;                 // the command is gone; the record waits to be freed
};

// The event that the check procedure queues: one step of the multi handle's transfers.
struct curlMultiEvent {
    Tcl_Event header;            // proc and nextPtr, for Tcl's event queue
    curlMultiState *multiState;  // the record the event steps; not owned
};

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
