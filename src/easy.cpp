// Easy handles: the record, the curlN command and its lifecycle, and one transfer with what is
// prepared before it and delivered after it.

#include "fetchwire.h"
#include "multi.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

const char *const commandTable[] = {
    "setopt", "perform", "getinfo", "cleanup", "configure", "duphandle", "reset", "pause", "resume",
    nullptr};

enum EasyCommand {
    SetoptCmd, PerformCmd, GetinfoCmd, CleanupCmd, ConfigureCmd, DuphandleCmd, ResetCmd, PauseCmd,
    ResumeCmd
};

// The seek callback of a read procedure, which cannot go back or skip ahead.
int cannotSeek(void *, curl_off_t, int) {
    return CURL_SEEKFUNC_CANTSEEK;
}

void freeSlists(struct curl_slist *const lists[], size_t count) {
    for (size_t i = 0; i < count; i++) {
        curl_slist_free_all(lists[i]);
    }
}

void freeStrings(char *const strings[], size_t count) {
    for (size_t i = 0; i < count; i++) {
        Tcl_Free(strings[i]);
    }
}

// Points every libcurl data option of a copied handle at the copy's own record, lists, buffer and
// streams, so that nothing of the source's world is reachable through it.
void registerCopy(curlEasyState *copy) {
    CURL *easy = copy->easyHandle;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, copy->writeFunction ? static_cast<void *>(copy)
                                                                  : static_cast<void *>(stdout));
    curl_easy_setopt(easy, CURLOPT_READDATA, copy->readFunction ? static_cast<void *>(copy)
                                                                : static_cast<void *>(stdin));
    if (copy->headerFunction == curlHeaderReader) {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, copy);
    } else if (copy->headerFunction) {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA,
                         copy->headerStdStream ? copy->headerStdStream : stderr);
    }
    if (copy->headerProc || copy->headLines) {
        curlInstallHeaderFunction(copy);
    }
    curl_easy_setopt(easy, CURLOPT_STDERR, stderr);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROGRESSDATA, copy);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, copy);
    curl_easy_setopt(easy, CURLOPT_SSH_KEYDATA, copy);
    curl_easy_setopt(easy, CURLOPT_CHUNK_DATA, copy);
    curl_easy_setopt(easy, CURLOPT_FNMATCH_DATA, copy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, copy->errorBuffer);
    if (copy->share) {
        curl_easy_setopt(easy, CURLOPT_SHARE, copy->share->shareHandle);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, copy->headerList);
    curl_easy_setopt(easy, CURLOPT_QUOTE, copy->quoteList);
    curl_easy_setopt(easy, CURLOPT_PREQUOTE, copy->prequoteList);
    curl_easy_setopt(easy, CURLOPT_POSTQUOTE, copy->postquoteList);
    curl_easy_setopt(easy, CURLOPT_HTTP200ALIASES, copy->http200AliasesList);
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, copy->mailRcptList);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, copy->resolveList);
    curl_easy_setopt(easy, CURLOPT_TELNETOPTIONS, copy->telnetOptionsList);
    curlHandOwnedLists(copy, true);
}

// Writes the error variable of a failed perform; failures to set it are ignored.
void setErrorVariable(Tcl_Interp *interp, curlEasyState *rec) {
    if (rec->errorBuffer && rec->errorVarName) {
        Tcl_SetVar2(interp, rec->errorVarName, rec->errorVarIndex, rec->errorBuffer, 0);
    }
}

// A callback script that failed the transfer left its return options in the record: make its
// message and stack trace part of ::errorInfo of the failing perform.
void reportCallbackError(Tcl_Interp *interp, curlEasyState *rec) {
    if (rec->callbackError == nullptr) {
        return;
    }
    Tcl_Obj *key = Tcl_NewStringObj("-errorinfo", -1);
    curlObjRef keyRef(key);
    Tcl_Obj *trace = nullptr;
    Tcl_DictObjGet(nullptr, rec->callbackError, key, &trace);
    if (trace) {
        Tcl_Obj *result = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(result);
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, result);
        Tcl_DecrRefCount(result);
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (from a callback of the transfer)\n%s",
                                                       Tcl_GetString(trace)));
    }
    Tcl_DecrRefCount(rec->callbackError);
    rec->callbackError = nullptr;
}

// The cookies in libcurl's store, as Netscape cookie-file lines (a held value), or null for none.
Tcl_Obj *keepCookies(CURL *easy) {
    struct curl_slist *lines = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &lines) != CURLE_OK || lines == nullptr) {
        return nullptr;
    }
    Tcl_Obj *cookies = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(cookies);
    for (struct curl_slist *line = lines; line; line = line->next) {
        Tcl_ListObjAppendElement(nullptr, cookies, Tcl_NewStringObj(line->data, -1));
    }
    curl_slist_free_all(lines);
    return cookies;
}

// Switches libcurl's cookie store back on (an empty line adds nothing) and refills it.
void restoreCookies(CURL *easy, Tcl_Obj *cookies) {
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "");
    if (cookies == nullptr) {
        return;
    }
    Tcl_Size count;
    Tcl_Obj **lines;
    Tcl_ListObjGetElements(nullptr, cookies, &count, &lines);
    for (int i = 0; i < count; i++) {
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, Tcl_GetString(lines[i]));
    }
    Tcl_DecrRefCount(cookies);
}

int performCommand(Tcl_Interp *interp, curlEasyState *rec) {
    if (curlRefuseWhileRunning(interp, rec, "perform") != TCL_OK) {
        return TCL_ERROR;
    }
    int code = curlPerform(interp, rec->easyHandle, rec);
    if (code == 0) {
        return TCL_OK;
    }
    if (!Tcl_InterpDeleted(interp)) {
        setErrorVariable(interp, rec);
        reportCallbackError(interp, rec);
    }
    return TCL_ERROR;
}

// Resuming delivers held data at once: the callbacks run inside curl_easy_pause.
int pauseCommand(Tcl_Interp *interp, curlEasyState *rec, int bitmask) {
    CURLcode code;
    {
        curlEasyCall call(rec);
        code = curl_easy_pause(rec->easyHandle, bitmask);
    }
    if (code != CURLE_OK) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(curl_easy_strerror(code), -1));
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

char *curlstrdup(const char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    size_t length = strlen(s);
    char *copy = static_cast<char *>(Tcl_Alloc(length + 1));
    memcpy(copy, s, length + 1);
    return copy;
}

void curlReplaceString(char **field, const char *value) {
    Tcl_Free(*field);
    *field = curlstrdup(value);
}

bool curlTransferRunning(const curlEasyState *rec) {
    return rec->performing || rec->multi != nullptr;
}

// The one guard for what must not happen while libcurl uses the record's streams, lists and buffers.
int curlRefuseWhileRunning(Tcl_Interp *interp, const curlEasyState *rec, const char *what) {
    if (!curlTransferRunning(rec)) {
        return TCL_OK;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s is not allowed while a transfer of this handle is running",
                                           what));
    return TCL_ERROR;
}

void curlFreeSpace(curlEasyState *rec) {
    struct curl_slist *const commandLists[] = {rec->headerList, rec->quoteList, rec->prequoteList,
                                               rec->postquoteList};
    freeSlists(commandLists, 4);
    char *const names[] = {rec->outFileName, rec->inFileName, rec->errorBuffer, rec->errorVarName,
                           rec->errorVarIndex, rec->headerFileName, rec->stderrFileName,
                           rec->headerVar, rec->bodyVarName};
    freeStrings(names, 9);
    if (rec->bodyBuffer) {
        Tcl_DecrRefCount(rec->bodyBuffer);
    }
    Tcl_Obj **scripts[] = {&rec->progressProc, &rec->writeProc, &rec->readProc, &rec->debugProc,
                           &rec->command, &rec->sshKeyProc, &rec->chunkBgnProc, &rec->chunkEndProc,
                           &rec->fnmatchProc, &rec->headerProc};
    for (Tcl_Obj **script : scripts) {
        curlForgetScript(script);
    }
    if (rec->cancelTransVarName) {
        if (rec->cancelLinked) {
            Tcl_UnlinkVar(rec->interp, rec->cancelTransVarName);
        }
        Tcl_Free(rec->cancelTransVarName);
    }
    curlForgetWriteValues(rec);
    curl_slist_free_all(rec->http200AliasesList);
    curl_slist_free_all(rec->mailRcptList);
    Tcl_Free(rec->chunkBgnVar);
    struct curl_slist *const otherLists[] = {rec->resolveList, rec->telnetOptionsList};
    freeSlists(otherLists, 2);
    curlFreeOwnedLists(rec);
}

namespace {

// Everything the record owns or holds besides libcurl's handle and the record itself.
void releaseOwned(curlEasyState *rec) {
    delete rec->headLines;
    rec->headLines = nullptr;
    curlFreeSpace(rec);
    curlTeardownForm(rec);
    if (rec->callbackError) {
        Tcl_DecrRefCount(rec->callbackError);
    }
    if (rec->share) {
        curlRelease(rec->share);
    }
}

}  // namespace

// The last step of a record: libcurl's handle goes before the lists, strings and buffers that it
// may still point to. Its callbacks see the record deleted and run no script.
void curlFreeRecord(curlEasyState *rec) {
    curlCloseFiles(rec);
    curl_easy_cleanup(rec->easyHandle);
    curlHstsAfterCleanup(rec);
    releaseOwned(rec);
    Tcl_Free(reinterpret_cast<char *>(rec));
}

int curlCopyCurlData(const curlEasyState *fromRec, curlEasyState *toRec) {
    memcpy(toRec, fromRec, sizeof(curlEasyState));

    toRec->outFile = toRec->inFile = toRec->headerFile = toRec->stderrFile = nullptr;
    toRec->outFlag = toRec->inFlag = toRec->headerFlag = toRec->stderrFlag = 0;
    toRec->formChain = nullptr;
    toRec->formLast = toRec->formPost = nullptr;

    // The copy owns lists of its own with the same lines, so that it sends what the source sends.
    toRec->http200AliasesList = curlCopySlist(fromRec->http200AliasesList);
    toRec->mailRcptList = curlCopySlist(fromRec->mailRcptList);
    toRec->postquoteList = curlCopySlist(fromRec->postquoteList);
    toRec->prequoteList = curlCopySlist(fromRec->prequoteList);
    toRec->quoteList = curlCopySlist(fromRec->quoteList);
    toRec->headerList = curlCopySlist(fromRec->headerList);
    toRec->telnetOptionsList = curlCopySlist(fromRec->telnetOptionsList);
    toRec->resolveList = curlCopySlist(fromRec->resolveList);
    curlCopyOwnedLists(fromRec, toRec);

    toRec->outFileName = curlstrdup(fromRec->outFileName);
    toRec->inFileName = curlstrdup(fromRec->inFileName);
    toRec->errorBuffer = nullptr;
    if (fromRec->errorBuffer) {
        toRec->errorBuffer = static_cast<char *>(Tcl_Alloc(CURL_ERROR_SIZE));
        memcpy(toRec->errorBuffer, fromRec->errorBuffer, CURL_ERROR_SIZE);
        toRec->errorBuffer[CURL_ERROR_SIZE - 1] = '\0';
    }
    toRec->errorVarName = curlstrdup(fromRec->errorVarName);
    toRec->errorVarIndex = curlstrdup(fromRec->errorVarIndex);
    toRec->headerFileName = curlstrdup(fromRec->headerFileName);
    toRec->stderrFileName = curlstrdup(fromRec->stderrFileName);
    toRec->headerVar = curlstrdup(fromRec->headerVar);
    toRec->bodyVarName = curlstrdup(fromRec->bodyVarName);
    toRec->cancelTransVarName = curlstrdup(fromRec->cancelTransVarName);
    toRec->cancelLinked = 0;
    toRec->writeChunk = nullptr;
    toRec->chunkBgnVar = curlstrdup(fromRec->chunkBgnVar);
    // Stored scripts are never changed in place: the copy holds the same values.
    for (Tcl_Obj *script : {toRec->progressProc, toRec->writeProc, toRec->readProc, toRec->debugProc,
                            toRec->command, toRec->sshKeyProc, toRec->chunkBgnProc,
                            toRec->chunkEndProc, toRec->fnmatchProc, toRec->headerProc}) {
        if (script) {
            Tcl_IncrRefCount(script);
        }
    }

    unsigned char *bytes = fromRec->bodyBuffer ? Tcl_GetByteArrayFromObj(fromRec->bodyBuffer, nullptr)
                                               : nullptr;
    toRec->bodyBuffer = Tcl_NewByteArrayObj(bytes, static_cast<int>(fromRec->bodySize));
    Tcl_IncrRefCount(toRec->bodyBuffer);
    toRec->bodyCapacity = fromRec->bodySize;

    toRec->refCount = 1;
    toRec->performing = 0;
    toRec->multi = nullptr;
    toRec->listedEntries = 0;
    toRec->deleted = 0;
    toRec->callbackError = nullptr;
    // A copy collects header lines of its own transfers, from none.
    toRec->headLines = fromRec->headLines ? new (std::nothrow) std::string() : nullptr;
    if (toRec->share) {
        curlRetain(toRec->share);
    }
    return 0;
}

int curlInitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    auto *rec = reinterpret_cast<curlEasyState *>(Tcl_AttemptAlloc(sizeof(curlEasyState)));
    if (rec == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't allocate memory", -1));
        return TCL_ERROR;
    }
    memset(rec, 0, sizeof(curlEasyState));
    rec->refCount = 1;
    rec->interp = interp;
    CURL *easy = curl_easy_init();
    if (easy == nullptr) {
        Tcl_Free(reinterpret_cast<char *>(rec));
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't open curl handle", -1));
        return TCL_ERROR;
    }
    char *name = curlCreateObjCmd(interp, rec);
    rec->easyHandle = easy;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    Tcl_Free(name);
    return TCL_OK;
}

char *curlCreateObjCmd(Tcl_Interp *interp, curlEasyState *rec) {
    return curlCreateNamedCommand(interp, "curl", curlObjCmd, rec, curlDeleteCmd, &rec->commandToken);
}

int curlObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *rec = static_cast<curlEasyState *>(clientData);
    curlHold<curlEasyState> hold(rec);
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option arg ?arg?");
        return TCL_ERROR;
    }
    int tableIndex;
    if (Tcl_GetIndexFromObj(interp, objv[1], commandTable, "option", TCL_EXACT, &tableIndex)
        != TCL_OK) {
        return TCL_ERROR;
    }
    switch (tableIndex) {
    case SetoptCmd:
        return curlSetOptsTransfer(interp, rec, objc, objv);
    case PerformCmd:
        return performCommand(interp, rec);
    case GetinfoCmd: {
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "item");
            return TCL_ERROR;
        }
        int item;
        if (Tcl_GetIndexFromObj(interp, objv[2], curlGetInfoWords(), "getinfo option", TCL_EXACT, &item)
            != TCL_OK) {
            return TCL_ERROR;
        }
        if (curlGetInfo(interp, rec->easyHandle, item)) {
            Tcl_ResetResult(interp);
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    case CleanupCmd:
        Tcl_DeleteCommandFromToken(interp, rec->commandToken);
        Tcl_ResetResult(interp);
        return TCL_OK;
    case ConfigureCmd:
        return curlConfigTransfer(interp, rec, objc, objv);
    case DuphandleCmd:
        if (curlRefuseWhileRunning(interp, rec, "duphandle") != TCL_OK) {
            return TCL_ERROR;
        }
        return curlDupHandle(interp, rec);
    case ResetCmd:
        if (curlRefuseWhileRunning(interp, rec, "reset") != TCL_OK) {
            return TCL_ERROR;
        }
        curlResetHandle(interp, rec);
        Tcl_ResetResult(interp);
        return TCL_OK;
    case PauseCmd:
        return pauseCommand(interp, rec, CURLPAUSE_ALL);
    case ResumeCmd:
        return pauseCommand(interp, rec, CURLPAUSE_CONT);
    }
    return TCL_ERROR;
}

// The command is gone (cleanup, rename to {}, or the interpreter's deletion).
void curlDeleteCmd(ClientData clientData) {
    curlEasyCommandGone(static_cast<curlEasyState *>(clientData));
}

int curlDupHandle(Tcl_Interp *interp, curlEasyState *rec) {
    // libcurl's own list options are out of the source while it is copied (see liboptions.cpp).
    curlHandOwnedLists(rec, false);
    CURL *newHandle = curl_easy_duphandle(rec->easyHandle);
    curlHandOwnedLists(rec, true);
    if (newHandle == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't create new handle.", -1));
        return TCL_ERROR;
    }
    auto *copy = reinterpret_cast<curlEasyState *>(Tcl_Alloc(sizeof(curlEasyState)));
    curlCopyCurlData(rec, copy);
    char *name = curlCreateObjCmd(interp, copy);
    copy->easyHandle = newHandle;
    registerCopy(copy);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    Tcl_Free(name);
    return TCL_OK;
}

int curlResetHandle(Tcl_Interp *, curlEasyState *rec) {
    CURL *easy = rec->easyHandle;
    Tcl_Command token = rec->commandToken;
    Tcl_Interp *interp = rec->interp;
    // libcurl keeps the share and a -resolve list not yet used across curl_easy_reset: take every
    // list and the share back before they are freed.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    // libcurl keeps the list of -cookiefile names (for RELOAD) until the handle goes, and
    // curl_easy_reset drops it without freeing it. Clearing it first also empties and switches off
    // libcurl's cookie store, which reset keeps: the cookies, and the store, are put back after it.
    Tcl_Obj *cookies = nullptr;
    bool cookieFiles = rec->cookieFilesSet;
    if (cookieFiles) {
        cookies = keepCookies(easy);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
    }
    for (CURLoption list : {CURLOPT_HTTPHEADER, CURLOPT_QUOTE, CURLOPT_PREQUOTE, CURLOPT_POSTQUOTE,
                            CURLOPT_HTTP200ALIASES, CURLOPT_MAIL_RCPT, CURLOPT_RESOLVE,
                            CURLOPT_TELNETOPTIONS}) {
        curl_easy_setopt(easy, list, nullptr);
    }
    curlHandOwnedLists(rec, false);
    curlHstsBeforeReset(rec);
    curlCloseFiles(rec);
    releaseOwned(rec);
    int refCount = rec->refCount;
    memset(rec, 0, sizeof(curlEasyState));
    rec->refCount = refCount;
    rec->easyHandle = easy;
    rec->commandToken = token;
    rec->interp = interp;
    curl_easy_reset(easy);
    if (cookieFiles) {
        restoreCookies(easy, cookies);
    }
    return 0;
}

// ---- One transfer ----

int curlPerform(Tcl_Interp *interp, CURL *easyHandle, curlEasyState *rec) {
    if (rec->callbackError) {
        Tcl_DecrRefCount(rec->callbackError);
        rec->callbackError = nullptr;
    }
    if (curlOpenFiles(interp, rec) || curlSetPostData(interp, rec)) {
        curlCloseFiles(rec);
        return 1;
    }
    CURLcode code;
    {
        curlEasyCall call(rec);
        rec->performing = 1;
        code = curl_easy_perform(easyHandle);
        rec->performing = 0;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
    curlEndTransfer(rec);
    // Held while it runs: the script may replace itself (configure -command, reset).
    if (rec->command && !rec->deleted && !Tcl_InterpDeleted(interp)) {
        curlEvalScript(interp, rec->command);
    }
    return code;
}

// The after-transfer steps that perform and removehandle share.
void curlEndTransfer(curlEasyState *rec) {
    curlCloseFiles(rec);
    curlResetPostData(rec);
    if (rec->bodyVarName && !rec->deleted && !Tcl_InterpDeleted(rec->interp)) {
        curlSetBodyVarName(rec->interp, rec);
    } else if (rec->bodyBuffer) {
        Tcl_DecrRefCount(rec->bodyBuffer);
        rec->bodyBuffer = nullptr;
        rec->bodySize = rec->bodyCapacity = 0;
    }
}

int curlOpenFiles(Tcl_Interp *interp, curlEasyState *rec) {
    CURL *easy = rec->easyHandle;
    rec->chunkEndFailed = 0;
    rec->abortRequested = 0;
    rec->sshKeyDeferrals = 0;
    if (rec->outFlag) {
        if (curlOpenFile(interp, rec->outFileName, &rec->outFile, 1, rec->transferText)) {
            return 1;
        }
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, rec->outFile);
    }
    // libcurl skips the part of a resumed upload that is already there by seeking the input, and
    // for FTP takes a missing seek callback for success (it then sends the whole file after that
    // part). So an input file or standard input is seeked where it can be, and a read procedure
    // answers that it cannot seek: libcurl then reads that part and drops it. The seek callback
    // only ever gets this transfer's own open input stream.
    bool procedure = rec->readFunction != nullptr;
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, procedure ? cannotSeek : curlseek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, procedure ? nullptr : stdin);
    if (rec->inFlag) {
        if (curlOpenFile(interp, rec->inFileName, &rec->inFile, 0, rec->transferText)) {
            return 1;
        }
        curl_easy_setopt(easy, CURLOPT_READDATA, rec->inFile);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, curlseek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, rec->inFile);
    }
    // Header and trace files take libcurl's bytes as they come (a text mode would turn line ends
    // into CR LF on Windows); -transfertext is the only text mode.
    if (rec->headerFlag) {
        if (curlOpenFile(interp, rec->headerFileName, &rec->headerFile, 1, 0)) {
            return 1;
        }
        curlInstallHeaderFunction(rec);
    }
    if (rec->stderrFlag) {
        if (curlOpenFile(interp, rec->stderrFileName, &rec->stderrFile, 1, 0)) {
            return 1;
        }
        curl_easy_setopt(easy, CURLOPT_STDERR, rec->stderrFile);
    }
    return 0;
}

int curlOpenFile(Tcl_Interp *interp, const char *fileName, FILE **stream, int writing, int text) {
    if (*stream) {
        fclose(*stream);
        *stream = nullptr;
    }
    const char *mode = writing == 1 ? (text == 1 ? "w" : "wb") : (text == 1 ? "r" : "rb");
    *stream = fopen(fileName, mode);
    if (*stream == nullptr) {
        char message[300];
        snprintf(message, sizeof message, "Couldn't open file %s.", fileName);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        return 1;
    }
    // Output goes straight to the file with every delivery, so that a write error (a full disk)
    // fails the delivery and libcurl reports it, instead of surfacing unseen at fclose.
    if (writing == 1) {
        setvbuf(*stream, nullptr, _IONBF, 0);
    }
    return 0;
}

int curlseek(void *stream, curl_off_t offset, int origin) {
#ifdef _WIN32
    // mingw's fseeko takes a 32-bit offset unless the whole program is built for large files.
    int failed = _fseeki64(static_cast<FILE *>(stream), offset, origin);
#else
    int failed = fseeko(static_cast<FILE *>(stream), offset, origin);
#endif
    if (failed == -1) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    return CURL_SEEKFUNC_OK;
}

int curlSetPostData(Tcl_Interp *interp, curlEasyState *rec) {
    if (rec->formPost == nullptr) {
        return 0;
    }
    if (curl_easy_setopt(rec->easyHandle, CURLOPT_HTTPPOST, rec->formPost) != CURLE_OK) {
        curl_formfree(rec->formPost);
        rec->formPost = rec->formLast = nullptr;
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Error setting the data to post", -1));
        return 1;
    }
    return 0;
}

void curlCloseFiles(curlEasyState *rec) {
    FILE **streams[] = {&rec->outFile, &rec->inFile, &rec->headerFile, &rec->stderrFile};
    for (FILE **stream : streams) {
        if (*stream) {
            fclose(*stream);
            *stream = nullptr;
        }
    }
    // libcurl writes verbose text outside transfers too (closing a connection): never to a closed file.
    if (rec->stderrFlag && rec->easyHandle) {
        curl_easy_setopt(rec->easyHandle, CURLOPT_STDERR, stderr);
    }
}

void curlResetPostData(curlEasyState *rec) {
    if (rec->formPost == nullptr) {
        return;
    }
    curlTeardownForm(rec);
    // Taking the form back leaves libcurl set to post a form: the next transfer is a plain GET again.
    curl_easy_setopt(rec->easyHandle, CURLOPT_HTTPPOST, nullptr);
    curl_easy_setopt(rec->easyHandle, CURLOPT_HTTPGET, 1L);
}

void curlSetBodyVarName(Tcl_Interp *interp, curlEasyState *rec) {
    Tcl_Obj *body = rec->bodyBuffer;
    if (body == nullptr) {
        body = Tcl_NewByteArrayObj(nullptr, 0);
        Tcl_IncrRefCount(body);
    } else {
        // Only the length shrinks: the bytes stay where they arrived.
        Tcl_SetByteArrayLength(body, static_cast<int>(rec->bodySize));
    }
    rec->bodyBuffer = nullptr;
    rec->bodySize = rec->bodyCapacity = 0;
    Tcl_Obj *name = Tcl_NewStringObj(rec->bodyVarName, -1);
    curlObjRef nameRef(name);
    Tcl_ObjSetVar2(interp, name, nullptr, body, 0);
    Tcl_DecrRefCount(body);
}
