// Fetchwire: the multi side. The record behind every mcurlN command, its list of added easy
// handles, and the event-loop cycle (events.cpp) that drives it under auto.

#ifndef FETCHWIRE_MULTI_H
#define FETCHWIRE_MULTI_H

#include "fetchwire.h"

struct curlMultiEvents;
struct curlEasyIndex;

// One addhandle: remembers under which name an easy handle was added. The entry holds a reference
// on the easy record, so a handle deleted from inside a transfer stays valid until the multi handle
// has taken it out.
struct curlEasyNameEntry {
    CURL *easyHandle;            // the handle that was added; compared by identity only
    curlEasyState *easyState;    // its record (held by this entry)
    char *name;                  // the word given to addhandle, exactly as written; owned
    Tcl_Obj *command;            // addhandle -command prefix (a held copy), or null
    curlEasyNameEntry *next;     // following entry; null at the tail
    curlEasyNameEntry *prev;     // preceding entry; null at the head
};

// The record behind one mcurlN command; its lifetime follows the rule in fetchwire.h.
struct curlMultiState {
    int refCount;                // holders of the record
    CURLM *multiHandle;          // libcurl multi handle; cleaned up once
    Tcl_Command commandToken;    // token of the mcurlN command
    Tcl_Interp *interp;          // interpreter of ::curl::multiinit; the post command runs here
    curlEasyNameEntry *nameListHead; // first added easy handle, or null
    curlEasyNameEntry *nameListTail; // last added easy handle, or null
    curlEasyIndex *index;        // the list's first entry of each easy handle; owned
    int runningTransfers;        // transfers still running after the last step of the event cycle
    Tcl_Obj *postCommand;        // script evaluated when no transfer is left running; held
    curlMultiEvents *events;     // event-loop state and finished-transfer messages; owned
    unsigned sweptDeletions;     // curlEasyDeletions() when deleted easy handles were last looked for
    int performing;              // libcurl calls of this multi handle, or of one of its easy handles,
                                 // now on the C stack: nothing may be taken out or cleaned up
    int settling;                // deferred clean-up running (see curlMultiSettle)
    int deleted;                 // the command is gone; the record waits for its last holder
};

// Brackets a libcurl call on the multi handle that can call back (perform, socket actions,
// add and remove, cleanup): holds the record and counts the call, and once the outermost call has
// returned does what was deferred (curlMultiSettle).
class curlMultiCall {
public:
    explicit curlMultiCall(curlMultiState *multi);
    ~curlMultiCall();
    curlMultiCall(const curlMultiCall &) = delete;
    curlMultiCall &operator=(const curlMultiCall &) = delete;
private:
    curlHold<curlMultiState> hold_;
    curlMultiState *multi_;
};
// No libcurl call of the multi handle is on the stack: take out easy handles whose command went
// away, or, once the multi command is gone, release everything the record holds.
void curlMultiSettle(curlMultiState *multi);
CURLMcode curlMultiReleaseResources(curlMultiState *multi);
void curlMultiSweepDeleted(curlMultiState *multi);
unsigned curlEasyDeletions();
void curlFreeMulti(curlMultiState *multi);

int curlInitMultiObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
char *curlCreateMultiObjCmd(Tcl_Interp *interp, curlMultiState *curlMultiData);
int curlMultiObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void curlMultiDeleteCmd(ClientData clientData);
int curlAddMultiHandle(Tcl_Interp *interp, curlMultiState *multi, Tcl_Obj *const objvPtr,
                       Tcl_Obj *command = nullptr);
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
curlEasyNameEntry *curlFindEasyEntry(const curlMultiState *multi, CURL *easyHandle);
void curlMultiDetachEasy(curlMultiState *multi, curlEasyState *easy);

// ---- Event-loop cycle (events.cpp) ----
int curlEventsCreate(curlMultiState *multi);
void curlEventsStop(curlMultiState *multi);
void curlEventsFree(curlMultiState *multi);
int curlMultiAutoTransfer(Tcl_Interp *interp, curlMultiState *multi, int objc, Tcl_Obj *const objv[]);
void curlEventsAfterPerform(curlMultiState *multi, int running);
void curlEventsHandlesChanged(curlMultiState *multi, int added);
// No libcurl call of the multi handle is on the stack any more (curlMultiSettle).
void curlEventsCallReturned(curlMultiState *multi);

// Messages about finished transfers, read from libcurl after every step (by hand, or of the cycle)
// and by getinfo: those of handles added with -command go to that command, the others wait for
// getinfo.
struct curlMultiMessage {
    CURL *easyHandle;
    int kind;                    // CURLMsg's msg
    int result;                  // its CURLcode
};
void curlMessagesCollect(curlMultiState *multi);
bool curlMessagesNext(curlMultiState *multi, curlMultiMessage *message, int *waiting);
void curlMessagesForget(curlMultiState *multi, CURL *easyHandle);

#endif
