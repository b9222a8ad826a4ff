// Fetchwire: libcurl's transfer engine for Tcl.
//
// The easy side: the record behind every curlN command, the form chain, the name tables and the
// helpers that the option, transfer, callback and information units share.

#ifndef FETCHWIRE_H
#define FETCHWIRE_H

#include "compat.h"

#include <tcl.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef FETCHWIRE_SYSTEM_ALLOC
// Sanitizer builds: Tcl's threaded allocator keeps and recycles small blocks itself, which hides a
// use after free from the sanitizer. The package's own records, strings and buffers come from
// malloc instead; blocks that Tcl frees (queued events) still come from Tcl (curlAllocEvent).
#undef Tcl_Alloc
#undef Tcl_AttemptAlloc
#undef Tcl_Free
#define Tcl_Alloc(size) (static_cast<char *>(std::malloc(size)))
#define Tcl_AttemptAlloc(size) (static_cast<char *>(std::malloc(size)))
#define Tcl_Free(block) (std::free(block))
#define curlAllocEvent(size) ((tclStubsPtr->tcl_Alloc)(size))
#else
#define curlAllocEvent(size) (Tcl_Alloc(size))
#endif

#ifndef FETCHWIRE_VERSION
#define FETCHWIRE_VERSION "7.22.0"
#endif

#define FETCHWIRE_EXPORT extern "C" __attribute__((visibility("default")))

FETCHWIRE_EXPORT int Fetchwire_Init(Tcl_Interp *interp);
FETCHWIRE_EXPORT int Fetchwire_MultiInit(Tcl_Interp *interp);

struct curlMultiState;
struct curlShareState;
struct curlOwnedLists;

// One part added with -httppost since the last form teardown, newest first. libcurl points into
// formArray's copies and at formHeaderList until the form is freed with curl_formfree.
struct curlFormChainEntry {
    struct curl_forms *formArray;      // option array of the part, ends with CURLFORM_END; owned
    struct curl_slist *formHeaderList; // lines of the part's "contentheader"; owned
    curlFormChainEntry *next;          // the part added before this one
};

// The record behind one curlN command. Allocated zero-filled; its lifetime follows the rule in
// "Lifetime of records" below. Owned strings are curlstrdup copies released with Tcl_Free; stored
// scripts are Tcl values the record holds a reference to, so that a script replaced while it runs
// lives on until its evaluation is over.
struct curlEasyState {
    int refCount;                // holders of the record (see "Lifetime of records")
    CURL *easyHandle;            // libcurl handle of every option and transfer of this record
    Tcl_Command commandToken;    // token of the curlN command
    Tcl_Interp *interp;          // interpreter that owns the handle; callbacks evaluate here
    struct curl_slist *headerList;     // -httpheader
    struct curl_slist *quoteList;      // -quote
    struct curl_slist *prequoteList;   // -prequote
    struct curl_slist *postquoteList;  // -postquote
    struct curl_httppost *formPost;    // first part of the form not yet sent (-httppost)
    struct curl_httppost *formLast;    // its last part, the tail that curl_formadd keeps
    curlFormChainEntry *formChain;     // option arrays that the form refers to, newest first
    char *outFileName;           // -file: file receiving the body (null: standard output)
    FILE *outFile;               // open on outFileName during a transfer
    int outFlag;                 // 1: the body goes to outFileName
    char *inFileName;            // -infile: file supplying upload data (null: standard input)
    FILE *inFile;                // open on inFileName during a transfer
    int inFlag;                  // 1: upload data comes from inFileName
    int transferText;            // -transfertext value; 1 opens -file and -infile in text mode
    char *errorBuffer;           // CURL_ERROR_SIZE bytes registered as CURLOPT_ERRORBUFFER
    char *errorVarName;          // -errorbuffer: variable (or array) receiving errorBuffer
    char *errorVarIndex;         // -errorbuffer name(index): the element, or null
    char *headerFileName;        // -writeheader: file receiving the headers
    FILE *headerFile;            // open on headerFileName during a transfer
    int headerFlag;              // 1: headers go to headerFileName
    char *stderrFileName;        // -stderr: file receiving libcurl's diagnostics
    FILE *stderrFile;            // open on stderrFileName during a transfer
    int stderrFlag;              // 1: diagnostics go to stderrFileName
    char *headerVar;             // -headervar: array receiving the headers
    char *bodyVarName;           // -bodyvar: variable receiving the body after the transfer
    Tcl_Obj *bodyBuffer;         // unshared byte-array value holding the body so far, or null
    size_t bodySize;             // bytes of the body in bodyBuffer
    size_t bodyCapacity;         // bytes allocated in bodyBuffer (grown geometrically)
    Tcl_Obj *progressProc;       // -progressproc script prefix (a list of leading words), or null
    char *cancelTransVarName;    // -canceltransvarname: variable linked to cancelTrans
    int cancelTrans;             // non-zero asks the running callbacks to abort the transfer
    Tcl_Obj *writeProc;          // -writeproc command name (Tcl caches the command in it)
    Tcl_Obj *writeChunk;         // byte-array value reused for deliveries while nothing else holds it
    Tcl_Obj *readProc;           // -readproc script prefix
    Tcl_Obj *debugProc;          // -debugproc command name
    struct curl_slist *http200AliasesList; // -http200aliases
    Tcl_Obj *command;            // -command: script evaluated after each perform
    int anyAuthFlag;             // 1 when -httpauth chose "any" (every input stream gets curlseek)
    Tcl_Obj *sshKeyProc;         // -sshkeyproc command name
    struct curl_slist *mailRcptList;       // -mailrcpt
    Tcl_Obj *chunkBgnProc;       // -chunkbgnproc script prefix
    char *chunkBgnVar;           // -chunkbgnvar: array of the file information ("fileData")
    Tcl_Obj *chunkEndProc;       // -chunkendproc script prefix
    Tcl_Obj *fnmatchProc;        // -fnmatchproc script prefix
    struct curl_slist *resolveList;        // -resolve
    struct curl_slist *telnetOptionsList;  // -telnetoptions
    Tcl_Obj *headerProc;         // -headerproc script prefix, given each header line first
    std::string *headLines;      // the header lines as they came, collected for fetchwire::http
                                 // (httphead.cpp) before any other header callback; or null

    // What the package registered with libcurl, so that a copy can register its own record instead.
    curl_write_callback writeFunction;  // CURLOPT_WRITEFUNCTION last installed (null: libcurl's)
    curl_write_callback headerFunction; // CURLOPT_HEADERFUNCTION last installed
    curl_read_callback readFunction;    // CURLOPT_READFUNCTION last installed
    FILE *headerStdStream;              // standard stream chosen by -writeheader without a file
    int abortRequested;          // a cancel consumed where libcurl ignores the answer (debug): the
                                 // next data callback of the transfer aborts it
    int chunkEndFailed;          // the chunk end script asked to stop: the next file is refused
    int sshKeyDeferrals;         // answers 3 of the -sshkeyproc procedure in this transfer
    int cookieFilesSet;          // -cookiefile was given: libcurl holds a list of cookie files
    int cancelLinked;            // 1 when this record linked cancelTransVarName (only it unlinks)
    curlShareState *share;       // share handle joined through -share (held), or null
    curlOwnedLists *ownedLists;  // lists of libcurl's own list options (liboptions.cpp), or null

    // Transfer state: nothing may free what libcurl uses while a transfer of this record runs.
    int performing;              // inside curl_easy_perform of this record
    curlMultiState *multi;       // multi handle the easy handle is added to, or null
    int listedEntries;           // entries of multi handles' easy-name lists that hold this record
    int deleted;                 // the command is gone; callbacks run no script, the record waits for
                                 // its last holder
    Tcl_Obj *callbackError;      // return options of a callback script that failed this transfer
};

// ---- Record (easy.cpp) ----
char *curlstrdup(const char *s);
void curlFreeSpace(curlEasyState *rec);
void curlFreeRecord(curlEasyState *rec);   // the last step: called when no holder is left
int curlCopyCurlData(const curlEasyState *fromRec, curlEasyState *toRec);
void curlReplaceString(char **field, const char *value);
bool curlTransferRunning(const curlEasyState *rec);
int curlRefuseWhileRunning(Tcl_Interp *interp, const curlEasyState *rec, const char *what);

// ---- Easy command and transfer execution (easy.cpp) ----
int curlInitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void curlDeleteCmd(ClientData clientData);
char *curlCreateObjCmd(Tcl_Interp *interp, curlEasyState *rec);
int curlDupHandle(Tcl_Interp *interp, curlEasyState *rec);
int curlResetHandle(Tcl_Interp *interp, curlEasyState *rec);
int curlPerform(Tcl_Interp *interp, CURL *easyHandle, curlEasyState *rec);
int curlOpenFiles(Tcl_Interp *interp, curlEasyState *rec);
int curlOpenFile(Tcl_Interp *interp, const char *fileName, FILE **stream, int writing, int text);
int curlSetPostData(Tcl_Interp *interp, curlEasyState *rec);
void curlCloseFiles(curlEasyState *rec);
void curlResetPostData(curlEasyState *rec);
void curlResetFormArray(struct curl_forms *formArray);
void curlSetBodyVarName(Tcl_Interp *interp, curlEasyState *rec);
int curlseek(void *stream, curl_off_t offset, int origin);
void curlEndTransfer(curlEasyState *rec);

// ---- Options (options.cpp) ----
constexpr int curlOptionCount = 174;
const char *curlOptionWord(int tableIndex);     // the -word of an option index
int curlSetOptsTransfer(Tcl_Interp *interp, curlEasyState *rec, int objc, Tcl_Obj *const objv[]);
int curlConfigTransfer(Tcl_Interp *interp, curlEasyState *rec, int objc, Tcl_Obj *const objv[]);
int curlSetOpts(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *const objv, int tableIndex);
void curlErrorSetOpt(Tcl_Interp *interp, const char *optionWord, const char *text);
int SetoptChar(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj);
int SetoptInt(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj);
int SetoptLong(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex, Tcl_Obj *tclObj);
int SetoptCurlOffT(Tcl_Interp *interp, CURL *curlHandle, CURLoption opt, int tableIndex,
                   Tcl_Obj *tclObj);
int SetoptSHandle(Tcl_Interp *interp, curlEasyState *rec, CURLoption opt, int tableIndex,
                  Tcl_Obj *tclObj);
int SetoptsList(Tcl_Interp *interp, struct curl_slist **slistPtr, Tcl_Obj *const objv);
struct curl_slist *curlCopySlist(const struct curl_slist *list);
void curlTeardownForm(curlEasyState *rec);
const char *curlOptionCurlWord(int tableIndex); // the setopt word of a package option index
const char *curlOptionKind(int tableIndex);     // its kind of value, as ::curl::options names it
const char *const *curlOptionVocabulary(int tableIndex); // its words, or null
bool curlOptionHasOwnSteps(CURLoption option);  // a package row keeps state for this option
struct curl_slist **curlOptionListField(curlEasyState *rec, CURLoption option);

// ---- libcurl's own options (liboptions.cpp) ----
// Option indexes from curlOptionCount up name the data options that the linked libcurl lists.
// A libcurl name as the package spells it: lower case, without underscores.
std::string curlSquashedName(const char *name);
int curlLookupOption(Tcl_Interp *interp, Tcl_Obj *word, bool setoptWord, int *tableIndex);
const char *curlLibOptionWord(int tableIndex);
int curlSetLibOption(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
void curlFreeOwnedLists(curlEasyState *rec);
void curlCopyOwnedLists(const curlEasyState *fromRec, curlEasyState *toRec);
void curlHandOwnedLists(curlEasyState *rec, bool own); // set them on the easy handle, or take back
void curlHstsBeforeReset(curlEasyState *rec);   // the -hsts cache goes unsaved with the names
void curlHstsAfterCleanup(curlEasyState *rec);  // the -hsts cache into the last file named
int curlOptionsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
Tcl_Obj *curlMultiOptionList();  // multi.cpp
Tcl_Obj *curlInfoItemList();     // info.cpp

// ---- Callbacks (callbacks.cpp) ----
// The option rows that install the callbacks below.
int curlSetHeaderVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetBodyVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetProgressProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetCancelVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetWriteProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetReadProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetDebugProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetSshKeyProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetChunkBgnProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetChunkBgnVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetChunkEndProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetFnmatchProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
int curlSetHeaderProc(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex);
void curlInstallHeaderFunction(curlEasyState *rec);

size_t curlHeaderReader(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
size_t curlHeaderFileWriter(char *ptr, size_t size, size_t nmemb, void *stream);
size_t curlHeaderProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
size_t curlHeadLineCollector(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
size_t curlBodyReader(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
int curlProgressCallback(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);
size_t curlWriteProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
size_t curlReadProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr);
int curlDebugProcInvoke(CURL *curlHandle, curl_infotype infoType, char *dataPtr, size_t size,
                        void *curlDataPtr);
long curlChunkBgnProcInvoke(const void *transfer_info, void *curlDataPtr, int remains);
long curlChunkEndProcInvoke(void *curlDataPtr);
int curlfnmatchProcInvoke(void *curlDataPtr, const char *pattern, const char *filename);
int curlsshkeycallback(CURL *easy, const struct curl_khkey *knownkey,
                       const struct curl_khkey *foundkey, enum curl_khmatch match, void *curlData);
Tcl_Obj *curlsshkeyextract(Tcl_Interp *interp, const struct curl_khkey *key);
void curlForgetWriteValues(curlEasyState *rec);
// A callback script of rec failed: keep its error for perform, or report it from the event loop.
void curlCallbackFailed(curlEasyState *rec, int code);

// Header line parsing: the name/value and status-line patterns applied to one delivered line.
struct curlHeaderFields {
    bool hasField;               // "name: value" matched
    const char *name; size_t nameLength;
    const char *value; size_t valueLength;
    bool hasStatus;              // the line begins with HTTP or http
    const char *status; size_t statusLength;
};
curlHeaderFields curlParseHeaderLine(const char *line, size_t length);

// ---- The response head of a fetchwire::http request (httphead.cpp) ----
void curlHttpHeadInit(Tcl_Interp *interp);  // ::fetchwire::httphead, httpcollect, httpheadof

// ---- Transfer information (info.cpp) ----
extern const char *const getInfoTable[];
const char *const *curlGetInfoWords();  // getInfoTable's words, then the linked libcurl's items
int curlGetInfo(Tcl_Interp *interp, CURL *curlHandle, int tableIndex);

// ---- Share handles (share.cpp) ----
struct curlShareLocks;
struct curlShareState {
    int refCount;                // holders: the command and every easy handle that joined it
    Tcl_Command commandToken;    // token of the scurlN command
    Tcl_Interp *interp;          // interpreter of ::curl::shareinit
    CURLSH *shareHandle;         // libcurl share handle; cleaned up when no easy handle uses it
    curlShareLocks *locks;       // this share handle's own locks, one per kind of shared data
};
int curlShareInitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlShareObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void curlCleanUpShareCmd(ClientData clientData);
void curlFreeShare(curlShareState *share);  // the last step: no easy handle uses it any more
char *curlCreateShareObjCmd(Tcl_Interp *interp, curlShareState *shcurlData);

// ---- Utility commands (package.cpp) ----
int curlVersion(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlEscape(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlUnescape(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlVersionInfo(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlEasyStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlShareStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlMultiStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int curlErrorStrings(Tcl_Interp *interp, Tcl_Obj *const objv, int type);

// Creates a handle command under the generated name "curl%d", "mcurl%d" or "scurl%d" (the lowest
// number naming no command) and returns the name, which the caller releases with Tcl_Free.
char *curlCreateNamedCommand(Tcl_Interp *interp, const char *prefix, Tcl_ObjCmdProc *proc,
                             ClientData clientData, Tcl_CmdDeleteProc *deleteProc,
                             Tcl_Command *token);

// Holds a Tcl value for the length of a scope.
class curlObjRef {
public:
    explicit curlObjRef(Tcl_Obj *obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
    ~curlObjRef() { Tcl_DecrRefCount(obj_); }
    curlObjRef(const curlObjRef &) = delete;
    curlObjRef &operator=(const curlObjRef &) = delete;
    Tcl_Obj *get() const { return obj_; }
private:
    Tcl_Obj *obj_;
};

// ---- Lifetime of records (lifetime.cpp) ----
//
// Every record (easy, multi, share) carries its own reference count. Its command holds one reference
// from creation until the command is deleted; every subcommand, every callback evaluation and every
// libcurl call that can call back holds one for its whole duration (curlHold, and the call scopes
// below); a multi handle holds one per added easy handle, an easy handle one on the share it joined.
// A command deleted meanwhile disappears from Tcl at once; its record and libcurl handle go when the
// last holder lets go. Holders on the C stack also preserve the record's interpreter, so that an
// interpreter deleted from a callback is torn down only once the stack has unwound.
void curlRetain(curlEasyState *rec);
void curlRelease(curlEasyState *rec);
void curlRetain(curlMultiState *multi);
void curlRelease(curlMultiState *multi);
void curlRetain(curlShareState *share);
void curlRelease(curlShareState *share);
Tcl_Interp *curlInterpOf(const curlEasyState *rec);
Tcl_Interp *curlInterpOf(const curlMultiState *multi);
Tcl_Interp *curlInterpOf(const curlShareState *share);

// The command of a record is gone: mark it, do (or defer) what must follow, drop its reference.
void curlEasyCommandGone(curlEasyState *rec);
void curlMultiCommandGone(curlMultiState *multi);
void curlShareCommandGone(curlShareState *share);

// Holds a record, and preserves its interpreter, for the length of a scope.
template <typename Record>
class curlHold {
public:
    explicit curlHold(Record *record) : record_(record), interp_(curlInterpOf(record)) {
        if (interp_) {
            Tcl_Preserve(interp_);
        }
        curlRetain(record_);
    }
    ~curlHold() {
        curlRelease(record_);
        if (interp_) {
            Tcl_Release(interp_);
        }
    }
    curlHold(const curlHold &) = delete;
    curlHold &operator=(const curlHold &) = delete;
private:
    Record *record_;
    Tcl_Interp *interp_;
};

// Brackets a libcurl call on an easy handle that can call back (perform, pause, resume): holds the
// record, and the multi handle it is added to, which counts as inside a libcurl call meanwhile. Easy
// handles deleted during the call are taken out of that multi handle once it has returned.
class curlEasyCall {
public:
    explicit curlEasyCall(curlEasyState *rec);
    ~curlEasyCall();
    curlEasyCall(const curlEasyCall &) = delete;
    curlEasyCall &operator=(const curlEasyCall &) = delete;
private:
    curlHold<curlEasyState> hold_;
    curlMultiState *multi_;
};

// Evaluates a stored script prefix at global level with the arguments appended to its last command
// as words: each arrives as exactly one word, unchanged, whatever the prefix and the argument hold
// (substitutions, several commands, comments; brackets, dollars, braces, newlines, NUL).
int curlEvalWords(Tcl_Interp *interp, Tcl_Obj *prefix, int argc, Tcl_Obj *const argv[]);
// The same for a prefix stored in an easy record, holding the record meanwhile. asOneWord: the
// stored value is a command name, passed as one word.
int curlEvalPrefix(curlEasyState *rec, Tcl_Obj *prefix, bool asOneWord, int argc,
                   Tcl_Obj *const argv[]);
// Evaluates a stored script at global level from a held value.
int curlEvalScript(Tcl_Interp *interp, Tcl_Obj *script);
// Replaces a stored script value: an unshared copy of value, or null.
void curlReplaceScript(Tcl_Obj **field, Tcl_Obj *value);
void curlForgetScript(Tcl_Obj **field);

#endif
