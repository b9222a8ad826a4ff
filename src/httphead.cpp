// The response head of a fetchwire::http request, taken apart in C: a loop over its lines in Tcl
// costs about a microsecond a line, and a -headerproc call for each line about as much again.
//
//   ::fetchwire::httphead stateArray lines     from a list of lines
//   ::fetchwire::httpcollect easy              the handle keeps its header lines in C from now on
//   ::fetchwire::httpheadof stateArray easy    from the lines it kept; 0 when none came
//
// The lines are the bytes as libcurl delivered them, read in the system encoding as Tcl's http
// reads its socket. Each response's first line is its status line (state(http), the last one
// wins; trailer fields after a chunked body are no head); every later line "name:value" with
// something after the colon is a field, appended to state(meta) as name and trimmed value in
// order, and the fields that Tcl's http reads set state(type), totalsize, coding, transfer,
// upgrade and extend state(connection).

#include "fetchwire.h"
#include "multi.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

namespace {

// Tcl's [string trim] of ASCII text: spaces, tabs, line ends, vertical tabs, form feeds, NULs.
bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

std::string trimmed(const char *start, const char *end) {
    while (start < end && isTrimmed(*start)) {
        start++;
    }
    while (end > start && isTrimmed(end[-1])) {
        end--;
    }
    return std::string(start, end);
}

std::string lowered(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void setElement(Tcl_Interp *interp, const char *array, const char *element, const std::string &value,
                int flags = 0) {
    Tcl_SetVar2Ex(interp, array, element, Tcl_NewStringObj(value.data(), static_cast<int>(value.size())),
                  flags);
}

// One field of the head into the state array.
void takeField(Tcl_Interp *interp, const char *array, Tcl_Obj *meta, const std::string &key,
               const std::string &value) {
    std::string name = lowered(key);
    if (name == "content-type") {
        setElement(interp, array, "type", lowered(value));
    } else if (name == "content-length") {
        setElement(interp, array, "totalsize", value);
    } else if (name == "content-encoding") {
        setElement(interp, array, "coding", value);
    } else if (name == "transfer-encoding") {
        setElement(interp, array, "transfer", lowered(value));
    } else if (name == "connection" || name == "proxy-connection") {
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            size_t stop = comma == std::string::npos ? value.size() : comma;
            setElement(interp, array, "connection",
                       lowered(trimmed(value.data() + start, value.data() + stop)),
                       TCL_APPEND_VALUE | TCL_LIST_ELEMENT);
            start = stop + 1;
        }
    } else if (name == "upgrade") {
        setElement(interp, array, "upgrade", value);
    }
    Tcl_ListObjAppendElement(nullptr, meta, Tcl_NewStringObj(key.data(), static_cast<int>(key.size())));
    Tcl_ListObjAppendElement(nullptr, meta,
                             Tcl_NewStringObj(value.data(), static_cast<int>(value.size())));
}

// The head from the bytes of its lines as they came, into the state array.
void takeHead(Tcl_Interp *interp, const char *array, const std::string &raw) {
    Tcl_DString text;
    Tcl_ExternalToUtfDString(nullptr, raw.data(), static_cast<int>(raw.size()), &text);
    curlObjRef meta(Tcl_NewListObj(0, nullptr));
    const char *at = Tcl_DStringValue(&text);
    const char *end = at + Tcl_DStringLength(&text);
    bool status = true;
    while (at < end) {
        const char *feed = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        const char *stop = feed ? feed : end;
        std::string line;
        for (const char *p = at; p < stop; p++) {
            if (*p != '\r') {
                line.push_back(*p);
            }
        }
        at = feed ? feed + 1 : end;
        if (line.empty()) {
            // The end of one response's head: a status line comes next.
            status = true;
            continue;
        }
        if (status) {
            // After the body come its trailer fields, if any: Tcl's http ignores them.
            if (line.compare(0, 4, "HTTP") != 0 && line.compare(0, 4, "http") != 0) {
                continue;
            }
            setElement(interp, array, "http", line);
            status = false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
            continue;
        }
        takeField(interp, array, meta.get(), line.substr(0, colon),
                  trimmed(line.data() + colon + 1, line.data() + line.size()));
    }
    Tcl_DStringFree(&text);
    Tcl_SetVar2Ex(interp, array, "meta", meta.get(), 0);
}

int httpHeadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "stateArray lines");
        return TCL_ERROR;
    }
    Tcl_Size count;
    Tcl_Obj **lines;
    if (Tcl_ListObjGetElements(interp, objv[2], &count, &lines) != TCL_OK) {
        return TCL_ERROR;
    }
    std::string raw;
    std::string scratch;
    for (Tcl_Size i = 0; i < count; i++) {
        Tcl_Size length;
        const unsigned char *bytes = curlBytesOf(lines[i], &length, scratch);
        raw.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    }
    takeHead(interp, Tcl_GetString(objv[1]), raw);
    return TCL_OK;
}

// The easy handle named by the last of objc words (as usage says), or null with the error set.
curlEasyState *easyArgument(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int want,
                            const char *usage) {
    if (objc != want) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return nullptr;
    }
    curlEasyState *rec = curlGetEasyHandle(interp, objv[objc - 1]);
    if (rec == nullptr) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("no easy handle named \"%s\"", Tcl_GetString(objv[objc - 1])));
    }
    return rec;
}

// ::fetchwire::httpcollect easy: from now on the handle keeps its header lines, from none, in C;
// a request's dozen lines through -headerproc would cost a script call each.
int httpCollectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    curlEasyState *rec = easyArgument(interp, objc, objv, 2, "easy");
    if (rec == nullptr) {
        return TCL_ERROR;
    }
    if (rec->headLines == nullptr) {
        rec->headLines = new (std::nothrow) std::string();
        if (rec->headLines == nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Couldn't allocate memory", -1));
            return TCL_ERROR;
        }
    }
    rec->headLines->clear();
    curlInstallHeaderFunction(rec);
    return TCL_OK;
}

// ::fetchwire::httpheadof stateArray easy: the head from the lines the handle collected, as
// httphead does; 0 and nothing set when none came.
int httpHeadOfCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    curlEasyState *rec = easyArgument(interp, objc, objv, 3, "stateArray easy");
    if (rec == nullptr) {
        return TCL_ERROR;
    }
    bool any = rec->headLines && !rec->headLines->empty();
    if (any) {
        takeHead(interp, Tcl_GetString(objv[1]), *rec->headLines);
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(any));
    return TCL_OK;
}

}  // namespace

void curlHttpHeadInit(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::fetchwire::httphead", httpHeadCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::fetchwire::httpcollect", httpCollectCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::fetchwire::httpheadof", httpHeadOfCmd, nullptr, nullptr);
}
