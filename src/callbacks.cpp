// Script callbacks: the functions that libcurl calls during a transfer, which run Tcl scripts or
// write Tcl variables, and the option rows that install them.
//
// What keeps rec alive while libcurl calls these trampolines: libcurl calls them only from inside
// a call that a scope of lifetime.cpp brackets. curlEasyCall holds rec around curl_easy_perform,
// curl_easy_pause and the options that libcurl takes with a call back (configure -cookielist);
// curlMultiCall brackets the multi handle's steps, adds and removals, during which the multi
// handle's entry for the easy handle holds rec (an easy command deleted meanwhile is taken out only
// once that call has returned). Either way rec outlives the callback even when its script deletes
// the command; the callbacks of a deleted record run no script (cannotRunScripts).

#include "fetchwire.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace {

constexpr size_t writeAbort = static_cast<size_t>(-1);

// A callback of a record whose command is gone, or whose interpreter is being deleted, runs no
// script: it answers its abort value and the transfer unwinds.
bool cannotRunScripts(const curlEasyState *rec) {
    return rec->deleted || Tcl_InterpDeleted(rec->interp);
}

// The record's command is gone, or a cancel request was consumed by a callback whose answer libcurl
// ignores: the next data callback aborts the transfer.
bool mustAbort(const curlEasyState *rec) {
    return cannotRunScripts(rec) || rec->abortRequested;
}

// The cancel check of the progress, write, read and debug callbacks: a pending request is consumed.
bool cancelRequested(curlEasyState *rec) {
    if (rec->cancelTransVarName && rec->cancelTrans) {
        rec->cancelTrans = 0;
        return true;
    }
    return false;
}

// A stored script prefix with arguments; the record and the prefix are held while it runs.
int evalPrefix(curlEasyState *rec, Tcl_Obj *prefix, std::initializer_list<Tcl_Obj *> arguments) {
    return curlEvalPrefix(rec, prefix, false, static_cast<int>(arguments.size()), arguments.begin());
}

// A stored command name (passed as one word, unparsed) with arguments.
int evalCommandName(curlEasyState *rec, Tcl_Obj *name, std::initializer_list<Tcl_Obj *> arguments) {
    return curlEvalPrefix(rec, name, true, static_cast<int>(arguments.size()), arguments.begin());
}

bool isEmptyScript(Tcl_Obj *script) {
    return script == nullptr || Tcl_GetString(script)[0] == '\0';
}

// libcurl's figures as the decimal text that progress procedures have always received.
Tcl_Obj *progressFigure(double value) {
    // Byte counts are whole numbers: their "%f" text is written directly, which is many times
    // faster than formatting a double.
    if (!std::signbit(value) && value < 1e15
        && value == static_cast<double>(static_cast<long long>(value))) {
        char text[32];
        char *start = text + sizeof text - 7;
        memcpy(start, ".000000", 7);
        long long whole = static_cast<long long>(value);
        do {
            *--start = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole > 0);
        return Tcl_NewStringObj(start, static_cast<int>(text + sizeof text - start));
    }
    char text[64];
    snprintf(text, sizeof text, "%f", value);
    return Tcl_NewStringObj(text, -1);
}

// Reads an integer answer; a failed script or a non-integer result gives nullopt-like false.
bool integerAnswer(curlEasyState *rec, int code, int *answer) {
    return code == TCL_OK && Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(rec->interp), answer) == TCL_OK;
}

void setElement(curlEasyState *rec, const char *array, const char *element, Tcl_Obj *value) {
    Tcl_SetVar2Ex(rec->interp, array, element, value, 0);
}

}  // namespace

// Under a multi handle no perform reports the error: it becomes a background error (interp bgerror),
// and the transfer ends as the failed callback makes it end.
void curlCallbackFailed(curlEasyState *rec, int code) {
    if (cannotRunScripts(rec)) {
        return;
    }
    if (rec->multi) {
        Tcl_BackgroundException(rec->interp, code);
        return;
    }
    if (rec->callbackError) {
        Tcl_DecrRefCount(rec->callbackError);
    }
    rec->callbackError = Tcl_GetReturnOptions(rec->interp, code);
    Tcl_IncrRefCount(rec->callbackError);
}

// ---- Header lines ----
//
// The name/value pattern "(.*?)(?::\s*)(.*?)(\r*)(\n)" and the status-line pattern
// "(^(HTTP|http)[^\r]+)(\r*)(\n)", applied by hand: the same groups as Tcl's regular expressions give,
// without compiling a pattern for every line.
curlHeaderFields curlParseHeaderLine(const char *line, size_t length) {
    curlHeaderFields fields = {};
    const char *end = line + length;

    // Name: everything before the first colon; the match ends at the first line feed after it.
    const char *colon = static_cast<const char *>(memchr(line, ':', length));
    if (colon) {
        const char *feed = static_cast<const char *>(memchr(colon + 1, '\n', end - colon - 1));
        if (feed) {
            // White space as Tcl's \s reads it: the bytes decoded as Tcl decodes a C string,
            // Unicode spaces (no-break space, NEL ...) included.
            const char *value = colon + 1;
            while (value < feed) {
                Tcl_UniChar character;
                int size = Tcl_UtfToUniChar(value, &character);
                if (!Tcl_UniCharIsSpace(character) || value + size > feed) {
                    break;
                }
                value += size;
            }
            const char *valueEnd = feed;
            while (valueEnd > value && valueEnd[-1] == '\r') {
                valueEnd--;
            }
            fields.hasField = true;
            fields.name = line;
            fields.nameLength = colon - line;
            fields.value = value;
            fields.valueLength = valueEnd - value;
        }
    }

    // Status line: HTTP or http at the start, at least one more character that is no carriage return,
    // then carriage returns and a line feed; the longest such match wins.
    if (length >= 6 && (memcmp(line, "HTTP", 4) == 0 || memcmp(line, "http", 4) == 0)) {
        const char *rest = line + 4;
        const char *firstReturn = static_cast<const char *>(memchr(rest, '\r', end - rest));
        const char *stop = firstReturn ? firstReturn : end;
        const char *groupEnd = nullptr;
        if (firstReturn && firstReturn > rest) {
            const char *after = firstReturn;
            while (after < end && *after == '\r') {
                after++;
            }
            if (after < end && *after == '\n') {
                groupEnd = firstReturn;
            }
        }
        if (groupEnd == nullptr) {
            // A line feed inside the run of non-returns, with at least one character before it.
            for (const char *p = stop - 1; p > rest; p--) {
                if (*p == '\n') {
                    groupEnd = p;
                    break;
                }
            }
        }
        if (groupEnd) {
            fields.hasStatus = true;
            fields.status = line;
            fields.statusLength = groupEnd - line;
        }
    }
    return fields;
}

size_t curlHeaderReader(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    size_t length = size * nmemb;
    if (mustAbort(rec)) {
        return 0;
    }
    curlHeaderFields fields = curlParseHeaderLine(static_cast<const char *>(ptr), length);
    if (rec->headerVar == nullptr || (!fields.hasField && !fields.hasStatus)) {
        return length;
    }
    // Traces on the array run scripts: the record is held meanwhile.
    curlHold<curlEasyState> hold(rec);
    Tcl_Interp *interp = rec->interp;
    curlObjRef array(Tcl_NewStringObj(rec->headerVar, -1));
    if (fields.hasField) {
        std::string name(fields.name, fields.nameLength);
        curlObjRef element(Tcl_NewStringObj(name.c_str(), -1));
        Tcl_Obj *value = Tcl_NewStringObj(std::string(fields.value, fields.valueLength).c_str(), -1);
        int flags = Tcl_StringCaseMatch(name.c_str(), "Set-Cookie", 1) ? TCL_APPEND_VALUE | TCL_LIST_ELEMENT
                                                                        : 0;
        curlObjRef valueRef(value);
        Tcl_ObjSetVar2(interp, array.get(), element.get(), value, flags);
    }
    if (fields.hasStatus) {
        curlObjRef element(Tcl_NewStringObj("http", -1));
        curlObjRef value(
            Tcl_NewStringObj(std::string(fields.status, fields.statusLength).c_str(), -1));
        Tcl_ObjSetVar2(interp, array.get(), element.get(), value.get(), 0);
    }
    return length;
}

// The -writeheader writer: libcurl's own stream writer, except that a missing stream discards.
size_t curlHeaderFileWriter(char *ptr, size_t size, size_t nmemb, void *stream) {
    if (stream == nullptr) {
        return size * nmemb;
    }
    return fwrite(ptr, size, nmemb, static_cast<FILE *>(stream));
}

namespace {

// A header line on to -headervar's array or -writeheader's file, whichever was set last.
size_t passHeaderOn(char *ptr, size_t size, size_t nmemb, curlEasyState *rec) {
    if (rec->headerFunction == curlHeaderReader) {
        return curlHeaderReader(ptr, size, nmemb, rec);
    }
    if (rec->headerFunction == curlHeaderFileWriter) {
        return curlHeaderFileWriter(ptr, size, nmemb,
                                    rec->headerFlag ? rec->headerFile : rec->headerStdStream);
    }
    return size * nmemb;
}

}  // namespace

// The -headerproc procedure gets each header line first, as it came (one byte-array word); then the
// line goes on to -headervar's array or -writeheader's file, whichever was set last. A failing
// procedure ends the transfer with libcurl's write error.
size_t curlHeaderProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    size_t length = size * nmemb;
    if (mustAbort(rec) || length > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    int code = evalPrefix(rec, rec->headerProc,
                          {Tcl_NewByteArrayObj(reinterpret_cast<unsigned char *>(ptr),
                                               static_cast<int>(length))});
    if (code != TCL_OK) {
        curlCallbackFailed(rec, code);
        return 0;
    }
    if (mustAbort(rec)) {
        return 0;
    }
    return passHeaderOn(ptr, size, nmemb, rec);
}

// The collector of fetchwire::http keeps each line, then hands it to the header callbacks that a
// script chose, as if it were not there.
size_t curlHeadLineCollector(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    if (mustAbort(rec)) {
        return 0;
    }
    try {
        rec->headLines->append(ptr, size * nmemb);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (!isEmptyScript(rec->headerProc)) {
        return curlHeaderProcInvoke(ptr, size, nmemb, rec);
    }
    return passHeaderOn(ptr, size, nmemb, rec);
}

// Points libcurl at the record's header function and its data: fetchwire::http's collector while it
// collects, else the -headerproc procedure while one is set, else what -headervar or -writeheader
// chose (the file itself during a transfer).
void curlInstallHeaderFunction(curlEasyState *rec) {
    CURL *easy = rec->easyHandle;
    if (rec->headLines) {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, curlHeadLineCollector);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, rec);
        return;
    }
    if (!isEmptyScript(rec->headerProc)) {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, curlHeaderProcInvoke);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, rec);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, rec->headerFunction);
    if (rec->headerFunction == curlHeaderReader) {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, rec);
    } else if (rec->headerFunction == curlHeaderFileWriter) {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA,
                         rec->headerFile ? rec->headerFile : rec->headerStdStream);
    } else {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    }
}

// ---- Body into a variable ----
//
// The body grows in place inside one unshared byte-array value, which perform hands to the
// variable as it is. The room grows with what arrives: a first reservation of at most
// bodyFirstRoom even when the server announces more, then doubling, never past an announced
// length that still holds the body. Tcl's own growth panics when memory runs out, so the value's
// storage is grown here with Tcl_AttemptRealloc, and a refusal ends the transfer with libcurl's
// write error.

namespace {

constexpr size_t bodyFirstRoom = 16 << 20;
constexpr size_t bodyUnknownFirstRoom = 16384;

// Tcl 8.6's storage of a byte-array value, the block its internal representation points at.
struct ByteArrayStorage {
    unsigned int used;
    unsigned int allocated;
    unsigned char bytes[1];
};

// Checked once on a sample value, so that another Tcl falls back to its own growth.
bool byteArrayStorageKnown() {
    static const bool known = [] {
        const unsigned char sample[] = {'f', 'w', '!'};
        Tcl_Obj *value = Tcl_NewByteArrayObj(sample, 3);
        Tcl_IncrRefCount(value);
        Tcl_Size length = 0;
        unsigned char *bytes = Tcl_GetByteArrayFromObj(value, &length);
        auto *storage = static_cast<ByteArrayStorage *>(value->internalRep.twoPtrValue.ptr1);
        bool matches = value->typePtr == Tcl_GetObjType("bytearray") && storage != nullptr
                       && length == 3 && storage->used == 3 && storage->allocated >= 3
                       && bytes == storage->bytes;
        Tcl_DecrRefCount(value);
        return matches;
    }();
    return known;
}

// Gives the body value room for capacity bytes; false when the memory is refused.
bool growBodyRoom(Tcl_Obj *body, size_t capacity) {
    if (!byteArrayStorageKnown()) {
        char *probe = static_cast<char *>(Tcl_AttemptAlloc(static_cast<unsigned int>(capacity)));
        if (probe == nullptr) {
            return false;
        }
        Tcl_Free(probe);
        Tcl_SetByteArrayLength(body, static_cast<int>(capacity));
        return true;
    }
    // Tcl frees this block, so it comes from Tcl's allocator in every build, the sanitizer's too.
    auto *storage = static_cast<ByteArrayStorage *>(body->internalRep.twoPtrValue.ptr1);
    auto *grown = reinterpret_cast<ByteArrayStorage *>(Tcl_AttemptRealloc(
        reinterpret_cast<char *>(storage),
        static_cast<unsigned int>(offsetof(ByteArrayStorage, bytes) + capacity)));
    if (grown == nullptr) {
        return false;
    }
    grown->allocated = static_cast<unsigned int>(capacity);
    body->internalRep.twoPtrValue.ptr1 = grown;
    return true;
}

// The room for needed bytes: doubled, or the first room; within an announced length that fits.
size_t nextBodyRoom(const curlEasyState *rec, size_t needed, curl_off_t announced) {
    size_t room;
    if (rec->bodyCapacity == 0) {
        room = announced > 0 ? std::min(static_cast<size_t>(announced), bodyFirstRoom)
                             : bodyUnknownFirstRoom;
    } else {
        room = rec->bodyCapacity * 2;
    }
    if (announced > 0 && static_cast<size_t>(announced) >= needed) {
        room = std::min(room, static_cast<size_t>(announced));
    }
    return std::min(std::max(room, needed), static_cast<size_t>(INT_MAX));
}

}  // namespace

size_t curlBodyReader(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    size_t length = size * nmemb;
    if (rec->deleted || rec->abortRequested) {
        return 0;
    }
    if (length == 0) {
        return 0;
    }
    // A Tcl value holds at most INT_MAX bytes: a longer body ends with libcurl's write error.
    if (length > static_cast<size_t>(INT_MAX) - rec->bodySize) {
        return 0;
    }
    size_t needed = rec->bodySize + length;
    if (rec->bodyBuffer == nullptr) {
        rec->bodyBuffer = Tcl_NewByteArrayObj(nullptr, 0);
        Tcl_IncrRefCount(rec->bodyBuffer);
        rec->bodyCapacity = 0;
    }
    if (needed > rec->bodyCapacity) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(rec->easyHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced)
            != CURLE_OK) {
            announced = -1;
        }
        size_t room = nextBodyRoom(rec, needed, announced);
        if (!growBodyRoom(rec->bodyBuffer, room)) {
            return 0;
        }
        rec->bodyCapacity = room;
    }
    unsigned char *bytes = Tcl_GetByteArrayFromObj(rec->bodyBuffer, nullptr);
    memcpy(bytes + rec->bodySize, ptr, length);
    rec->bodySize = needed;
    return length;
}

// ---- Procedures run during the transfer ----

int curlProgressCallback(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow) {
    auto *rec = static_cast<curlEasyState *>(clientp);
    if (mustAbort(rec) || cancelRequested(rec)) {
        return -1;
    }
    int code = evalPrefix(rec, rec->progressProc, {progressFigure(dltotal), progressFigure(dlnow),
                                                   progressFigure(ultotal), progressFigure(ulnow)});
    if (code != TCL_OK) {
        curlCallbackFailed(rec, code);
        return -1;
    }
    return 0;
}

size_t curlWriteProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    size_t length = size * nmemb;
    if (mustAbort(rec) || cancelRequested(rec)) {
        return writeAbort;
    }
    if (length > static_cast<size_t>(INT_MAX)) {
        return writeAbort;
    }
    // The byte array is kept between deliveries and refilled in place unless the script kept the
    // last one.
    if (rec->writeChunk && Tcl_IsShared(rec->writeChunk)) {
        Tcl_DecrRefCount(rec->writeChunk);
        rec->writeChunk = nullptr;
    }
    if (rec->writeChunk == nullptr) {
        rec->writeChunk = Tcl_NewByteArrayObj(reinterpret_cast<unsigned char *>(ptr),
                                              static_cast<int>(length));
        Tcl_IncrRefCount(rec->writeChunk);
    } else {
        memcpy(Tcl_SetByteArrayLength(rec->writeChunk, static_cast<int>(length)), ptr, length);
    }
    int code = evalCommandName(rec, rec->writeProc, {rec->writeChunk});
    if (code != TCL_OK) {
        curlCallbackFailed(rec, code);
        return writeAbort;
    }
    return length;
}

size_t curlReadProcInvoke(char *ptr, size_t size, size_t nmemb, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    size_t wanted = size * nmemb;
    if (mustAbort(rec) || cancelRequested(rec)) {
        return CURL_READFUNC_ABORT;
    }
    int code = evalPrefix(rec, rec->readProc, {Tcl_NewIntObj(static_cast<int>(wanted))});
    if (code != TCL_OK) {
        curlCallbackFailed(rec, code);
        return CURL_READFUNC_ABORT;
    }
    if (cannotRunScripts(rec)) {
        return CURL_READFUNC_ABORT;
    }
    Tcl_Size length;
    std::string scratch;
    const unsigned char *bytes = curlBytesOf(Tcl_GetObjResult(rec->interp), &length, scratch);
    // At most what libcurl can take now; the rest of the answer is dropped.
    size_t copied = static_cast<size_t>(length) < wanted ? static_cast<size_t>(length) : wanted;
    memcpy(ptr, bytes, copied);
    return copied;
}

int curlDebugProcInvoke(CURL *, curl_infotype infoType, char *dataPtr, size_t size, void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    if (cannotRunScripts(rec)) {
        return -1;
    }
    // libcurl ignores the debug function's answer: a cancel consumed here ends the transfer at the
    // next data callback.
    if (cancelRequested(rec)) {
        rec->abortRequested = 1;
        return -1;
    }
    if (size > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    int code = evalCommandName(rec, rec->debugProc,
                               {Tcl_NewIntObj(infoType),
                                Tcl_NewByteArrayObj(reinterpret_cast<unsigned char *>(dataPtr),
                                                    static_cast<int>(size))});
    // The debug procedure's errors do not end the transfer; under a multi handle they are reported.
    if (code != TCL_OK && rec->multi) {
        curlCallbackFailed(rec, code);
    }
    return 0;
}

// ---- FTP wildcard downloads ----

namespace {

const char *const fileTypeWords[] = {"file", "directory", "symlink", "device block", "device char",
                                     "named pipe", "socket", "door", "error"};

}  // namespace

long curlChunkBgnProcInvoke(const void *transfer_info, void *curlDataPtr, int remains) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    if (cannotRunScripts(rec)) {
        return CURL_CHUNK_BGN_FUNC_FAIL;
    }
    // libcurl does not act on the answer of the chunk end function: a failure it reported stops
    // the wildcard transfer here, before the next file.
    if (rec->chunkEndFailed) {
        rec->chunkEndFailed = 0;
        return CURL_CHUNK_BGN_FUNC_FAIL;
    }
    if (isEmptyScript(rec->chunkBgnProc)) {
        return CURL_CHUNK_BGN_FUNC_OK;
    }
    curlHold<curlEasyState> hold(rec);
    const auto *info = static_cast<const struct curl_fileinfo *>(transfer_info);
    if (rec->chunkBgnVar == nullptr) {
        rec->chunkBgnVar = curlstrdup("fileData");
    }
    // The array is written in the scope that runs the transfer; the script runs at global level.
    std::string array = rec->chunkBgnVar;
    Tcl_SetVar2(rec->interp, array.c_str(), "filename", info->filename ? info->filename : "", 0);
    if (static_cast<unsigned>(info->filetype) <= CURLFILETYPE_UNKNOWN) {
        Tcl_SetVar2(rec->interp, array.c_str(), "filetype", fileTypeWords[info->filetype], 0);
    }
    setElement(rec, array.c_str(), "time", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(info->time)));
    setElement(rec, array.c_str(), "perm", Tcl_NewIntObj(static_cast<int>(info->perm)));
    setElement(rec, array.c_str(), "uid", Tcl_NewIntObj(info->uid));
    setElement(rec, array.c_str(), "gid", Tcl_NewIntObj(info->gid));
    setElement(rec, array.c_str(), "size", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(info->size)));
    setElement(rec, array.c_str(), "hardlinks", Tcl_NewIntObj(static_cast<int>(info->hardlinks)));
    setElement(rec, array.c_str(), "flags", Tcl_NewIntObj(static_cast<int>(info->flags)));

    int answer;
    if (!integerAnswer(rec, evalPrefix(rec, rec->chunkBgnProc, {Tcl_NewIntObj(remains)}), &answer)) {
        return CURL_CHUNK_BGN_FUNC_FAIL;
    }
    // Shifted answers: 0 transfers the file, 1 skips it, anything else stops.
    switch (answer) {
    case 0:
        return CURL_CHUNK_BGN_FUNC_OK;
    case 1:
        return CURL_CHUNK_BGN_FUNC_SKIP;
    default:
        return CURL_CHUNK_BGN_FUNC_FAIL;
    }
}

long curlChunkEndProcInvoke(void *curlDataPtr) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    if (cannotRunScripts(rec)) {
        return CURL_CHUNK_END_FUNC_FAIL;
    }
    if (rec->chunkEndProc == nullptr) {
        return CURL_CHUNK_END_FUNC_OK;
    }
    int answer;
    if (!integerAnswer(rec, evalPrefix(rec, rec->chunkEndProc, {}), &answer) || answer == 1) {
        rec->chunkEndFailed = 1;
        return CURL_CHUNK_END_FUNC_FAIL;
    }
    return CURL_CHUNK_END_FUNC_OK;
}

int curlfnmatchProcInvoke(void *curlDataPtr, const char *pattern, const char *filename) {
    auto *rec = static_cast<curlEasyState *>(curlDataPtr);
    if (cannotRunScripts(rec) || rec->fnmatchProc == nullptr) {
        return CURL_FNMATCHFUNC_FAIL;
    }
    // The pattern and the name each arrive as exactly one word.
    int code = evalPrefix(rec, rec->fnmatchProc,
                          {Tcl_NewStringObj(pattern, -1), Tcl_NewStringObj(filename, -1)});
    int answer;
    if (!integerAnswer(rec, code, &answer)) {
        return CURL_FNMATCHFUNC_FAIL;
    }
    switch (answer) {
    case 0:
        return CURL_FNMATCHFUNC_MATCH;
    case 1:
        return CURL_FNMATCHFUNC_NOMATCH;
    default:
        return CURL_FNMATCHFUNC_FAIL;
    }
}

// ---- SSH host keys ----

Tcl_Obj *curlsshkeyextract(Tcl_Interp *interp, const struct curl_khkey *key) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    if (key == nullptr) {
        return list;
    }
    const char *type;
    switch (key->keytype) {
    case CURLKHTYPE_RSA1:
        type = "rsa1";
        break;
    case CURLKHTYPE_RSA:
        type = "rsa";
        break;
    case CURLKHTYPE_DSS:
        type = "dss";
        break;
    default:
        type = "unknnown";
        break;
    }
    Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(type, -1));
    if (key->len == 0) {
        Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(key->key ? key->key : "", -1));
    } else {
        Tcl_ListObjAppendElement(interp, list,
                                 Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(key->key),
                                                     static_cast<int>(key->len)));
    }
    return list;
}

int curlsshkeycallback(CURL *, const struct curl_khkey *knownkey, const struct curl_khkey *foundkey,
                       enum curl_khmatch match, void *curlData) {
    auto *rec = static_cast<curlEasyState *>(curlData);
    if (cannotRunScripts(rec)) {
        return CURLKHSTAT_REJECT;
    }
    static const char *const matchWords[] = {"match", "mismatch", "missing", "error"};
    const char *matchWord = static_cast<unsigned>(match) <= 3 ? matchWords[match] : "error";
    curlObjRef name(rec->sshKeyProc ? rec->sshKeyProc : Tcl_NewObj());
    int code = evalCommandName(rec, name.get(),
                               {curlsshkeyextract(rec->interp, knownkey),
                                curlsshkeyextract(rec->interp, foundkey),
                                Tcl_NewStringObj(matchWord, -1)});
    int answer;
    if (!integerAnswer(rec, code, &answer) || answer < 0 || answer > 3) {
        return CURLKHSTAT_REJECT;
    }
    // libcurl 7 asks again at once after a deferral, for ever while the procedure defers; libcurl 8
    // ends the transfer instead (code 60, the connection kept).
    constexpr int maxDeferrals = 10;
    if (answer == CURLKHSTAT_DEFER && ++rec->sshKeyDeferrals > maxDeferrals) {
        return CURLKHSTAT_REJECT;
    }
    return answer;
}

// ---- Option rows that install the callbacks ----

namespace {

// The row fails without a message when libcurl refuses a function or data option.
bool refused(CURLcode code) {
    return code != CURLE_OK;
}

void takeOutputOver(curlEasyState *rec) {
    if (rec->outFlag) {
        if (rec->outFile) {
            fclose(rec->outFile);
            rec->outFile = nullptr;
        }
        curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEDATA, nullptr);
    }
    rec->outFlag = 0;
}

}  // namespace

int curlSetHeaderVar(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    CURL *easy = rec->easyHandle;
    if (rec->headerFlag) {
        if (rec->headerFile) {
            fclose(rec->headerFile);
            rec->headerFile = nullptr;
        }
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
        rec->headerFlag = 0;
    }
    if (refused(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, curlHeaderReader))) {
        return TCL_ERROR;
    }
    rec->headerFunction = curlHeaderReader;
    curlReplaceString(&rec->headerVar, Tcl_GetString(value));
    if (refused(curl_easy_setopt(easy, CURLOPT_HEADERDATA, rec))) {
        return TCL_ERROR;
    }
    curlInstallHeaderFunction(rec);
    return TCL_OK;
}

int curlSetHeaderProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->headerProc, value);
    curlInstallHeaderFunction(rec);
    return TCL_OK;
}

int curlSetBodyVar(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceString(&rec->bodyVarName, Tcl_GetString(value));
    takeOutputOver(rec);
    if (refused(curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEFUNCTION, curlBodyReader))) {
        return TCL_ERROR;
    }
    rec->writeFunction = curlBodyReader;
    return refused(curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEDATA, rec)) ? TCL_ERROR : TCL_OK;
}

void curlForgetWriteValues(curlEasyState *rec) {
    curlForgetScript(&rec->writeChunk);
}

int curlSetWriteProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->writeProc, value);
    curlForgetWriteValues(rec);
    takeOutputOver(rec);
    if (refused(curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEFUNCTION, curlWriteProcInvoke))
        || refused(curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEDATA, rec))) {
        curl_easy_setopt(rec->easyHandle, CURLOPT_WRITEFUNCTION, nullptr);
        rec->writeFunction = nullptr;
        return TCL_ERROR;
    }
    rec->writeFunction = curlWriteProcInvoke;
    return TCL_OK;
}

int curlSetReadProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    CURL *easy = rec->easyHandle;
    curlReplaceScript(&rec->readProc, value);
    if (rec->inFlag) {
        if (rec->inFile) {
            fclose(rec->inFile);
            rec->inFile = nullptr;
        }
        curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    }
    rec->inFlag = 0;
    if (isEmptyScript(rec->readProc)) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_READDATA, stdin);
        rec->readFunction = nullptr;
        return TCL_OK;
    }
    if (refused(curl_easy_setopt(easy, CURLOPT_READFUNCTION, curlReadProcInvoke))) {
        return TCL_ERROR;
    }
    rec->readFunction = curlReadProcInvoke;
    return refused(curl_easy_setopt(easy, CURLOPT_READDATA, rec)) ? TCL_ERROR : TCL_OK;
}

namespace {

#if LIBCURL_VERSION_NUM >= 0x072000
// libcurl's progress callback with byte counts, in place of the deprecated one with doubles, which
// libcurl makes from the same counts: the procedure receives the same figures.
int progressCounts(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
    return curlProgressCallback(clientp, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                static_cast<double>(ultotal), static_cast<double>(ulnow));
}
constexpr CURLoption progressFunctionOption = CURLOPT_XFERINFOFUNCTION;
constexpr curl_xferinfo_callback progressFunction = progressCounts;
#else
constexpr CURLoption progressFunctionOption = CURLOPT_PROGRESSFUNCTION;
constexpr curl_progress_callback progressFunction = curlProgressCallback;
#endif

}  // namespace

int curlSetProgressProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    CURL *easy = rec->easyHandle;
    curlReplaceScript(&rec->progressProc, value);
    if (isEmptyScript(rec->progressProc)) {
        return refused(curl_easy_setopt(easy, progressFunctionOption, nullptr)) ? TCL_ERROR : TCL_OK;
    }
    // CURLOPT_PROGRESSDATA and CURLOPT_XFERINFODATA are one option.
    if (refused(curl_easy_setopt(easy, progressFunctionOption, progressFunction))
        || refused(curl_easy_setopt(easy, CURLOPT_PROGRESSDATA, rec))) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

int curlSetCancelVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int) {
    if (rec->cancelTransVarName) {
        if (rec->cancelLinked) {
            Tcl_UnlinkVar(rec->interp, rec->cancelTransVarName);
        }
        Tcl_Free(rec->cancelTransVarName);
    }
    rec->cancelTransVarName = curlstrdup(Tcl_GetString(value));
    rec->cancelLinked = Tcl_LinkVar(interp, rec->cancelTransVarName,
                                    reinterpret_cast<char *>(&rec->cancelTrans), TCL_LINK_INT) == TCL_OK;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int curlSetDebugProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->debugProc, value);
    if (refused(curl_easy_setopt(rec->easyHandle, CURLOPT_DEBUGFUNCTION, curlDebugProcInvoke))
        || refused(curl_easy_setopt(rec->easyHandle, CURLOPT_DEBUGDATA, rec))) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

int curlSetSshKeyProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    if (refused(curl_easy_setopt(rec->easyHandle, CURLOPT_SSH_KEYFUNCTION, curlsshkeycallback))
        || refused(curl_easy_setopt(rec->easyHandle, CURLOPT_SSH_KEYDATA, rec))) {
        return TCL_ERROR;
    }
    curlReplaceScript(&rec->sshKeyProc, value);
    return TCL_OK;
}

namespace {

// The chunk begin function is installed while either chunk procedure is set: it also carries out a
// stop that the chunk end procedure asked for.
int updateChunkFunctions(curlEasyState *rec) {
    bool begin = !isEmptyScript(rec->chunkBgnProc);
    bool end = !isEmptyScript(rec->chunkEndProc);
    CURL *easy = rec->easyHandle;
    if (!begin && !end) {
        curl_easy_setopt(easy, CURLOPT_CHUNK_BGN_FUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_CHUNK_END_FUNCTION, nullptr);
        return TCL_OK;
    }
    if (refused(curl_easy_setopt(easy, CURLOPT_CHUNK_BGN_FUNCTION, curlChunkBgnProcInvoke))
        || refused(curl_easy_setopt(easy, CURLOPT_CHUNK_END_FUNCTION,
                                    end ? curlChunkEndProcInvoke : nullptr))
        || refused(curl_easy_setopt(easy, CURLOPT_CHUNK_DATA, rec))) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace

int curlSetChunkBgnProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->chunkBgnProc, value);
    return updateChunkFunctions(rec);
}

int curlSetChunkEndProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->chunkEndProc, value);
    return updateChunkFunctions(rec);
}

int curlSetFnmatchProc(Tcl_Interp *, curlEasyState *rec, Tcl_Obj *value, int) {
    curlReplaceScript(&rec->fnmatchProc, value);
    if (isEmptyScript(rec->fnmatchProc)) {
        curl_easy_setopt(rec->easyHandle, CURLOPT_FNMATCH_FUNCTION, nullptr);
        return TCL_OK;
    }
    if (refused(curl_easy_setopt(rec->easyHandle, CURLOPT_FNMATCH_FUNCTION, curlfnmatchProcInvoke))
        || refused(curl_easy_setopt(rec->easyHandle, CURLOPT_FNMATCH_DATA, rec))) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

int curlSetChunkBgnVar(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    curlReplaceString(&rec->chunkBgnVar, Tcl_GetString(value));
    if (rec->chunkBgnVar[0] == '\0') {
        curlErrorSetOpt(interp, curlOptionWord(tableIndex), "invalid var name");
        return TCL_ERROR;
    }
    return TCL_OK;
}
