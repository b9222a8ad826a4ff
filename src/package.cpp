// Package entry, command registration and the commands that need no handle.

#include "fetchwire.h"
#include "multi.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

struct TopCommand {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

// In creation order; ::curl::multiinit comes from Fetchwire_MultiInit.
constexpr TopCommand topCommands[] = {
    {"::curl::init", curlInitObjCmd},
    {"::curl::version", curlVersion},
    {"::curl::escape", curlEscape},
    {"::curl::unescape", curlUnescape},
    {"::curl::versioninfo", curlVersionInfo},
    {"::curl::shareinit", curlShareInitObjCmd},
    {"::curl::easystrerror", curlEasyStringError},
    {"::curl::sharestrerror", curlShareStringError},
    {"::curl::multistrerror", curlMultiStringError},
    {"::curl::options", curlOptionsCmd},
};

const char *const versionInfoTable[] = {
    "-version", "-versionnum", "-host", "-features", "-sslversion", "-sslversionnum",
    "-libzversion", "-protocols", nullptr};

// Feature words of -features, in bit order from CURL_VERSION_IPV6 (bit 0) to CURL_VERSION_SSPI (bit 11).
const char *const featureWords[] = {
    "IPV6", "KERBEROS4", "SSL", "LIBZ", "NTLM", "GSSNEGOTIATE",
    "DEBUG", "ASYNCHDNS", "SPNEGO", "LARGEFILE", "IDN", "SSPI"};

enum ErrorKind { EasyErrors = 0, ShareErrors = 1, MultiErrors = 2 };

int stringErrorCommand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int kind) {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "errorCode");
        return TCL_ERROR;
    }
    return curlErrorStrings(interp, objv[1], kind) ? TCL_ERROR : TCL_OK;
}

}  // namespace

const unsigned char *curlBytesOf(Tcl_Obj *value, Tcl_Size *length, std::string &scratch) {
#if TCL_MAJOR_VERSION < 9
    (void)scratch;
    return Tcl_GetByteArrayFromObj(value, length);
#else
    const unsigned char *bytes = Tcl_GetBytesFromObj(nullptr, value, length);
    if (bytes != nullptr) {
        return bytes;
    }
    Tcl_Size size;
    const char *text = Tcl_GetStringFromObj(value, &size);
    const char *end = text + size;
    scratch.clear();
    while (text < end) {
        Tcl_UniChar character = 0;
        text += Tcl_UtfToUniChar(text, &character);
        scratch.push_back(static_cast<char>(character & 0xFF));
    }
    *length = static_cast<Tcl_Size>(scratch.size());
    return reinterpret_cast<const unsigned char *>(scratch.data());
#endif
}

extern "C" int Fetchwire_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, FETCHWIRE_TCL_STUBS_VERSION, 0) == nullptr) {
        return TCL_ERROR;
    }
    for (const TopCommand &command : topCommands) {
        Tcl_CreateObjCommand(interp, command.name, command.proc, nullptr, nullptr);
    }
    Fetchwire_MultiInit(interp);
    curlHttpHeadInit(interp);
    Tcl_PkgProvideEx(interp, "Fetchwire", FETCHWIRE_VERSION, nullptr);
    return TCL_OK;
}

extern "C" int Fetchwire_MultiInit(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::curl::multiinit", curlInitMultiObjCmd, nullptr, nullptr);
    return TCL_OK;
}

// ---- Generated command names ----
//
// "curlN", "mcurlN", "scurlN": the lowest N for which no command answers. Per interpreter and
// prefix, every number at or below the high-water mark that may be free (given back by a handle, or
// skipped because another command held it) waits in an ordered set, so a new name costs a lookup of
// those candidates only, not a scan from 1. A command trace on every name handed out gives the
// number back as soon as that command is renamed or deleted, by whatever means.

namespace {

struct NamePool {
    std::set<int> candidates;  // numbers up to highWater that may name no command
    int highWater = 0;         // every number above it has never been tried
};

struct NameRegistry {
    std::map<std::string, NamePool> pools;  // by prefix
    int holders = 1;                        // the interpreter's association, and each live trace
};

struct NameTrace {
    NameRegistry *registry;
    NamePool *pool;
    int number;
    bool givenBack;
};

constexpr const char *nameRegistryKey = "fetchwire::names";

void releaseNameRegistry(NameRegistry *registry) {
    if (--registry->holders == 0) {
        delete registry;
    }
}

void nameRegistryDeleted(ClientData clientData, Tcl_Interp *) {
    releaseNameRegistry(static_cast<NameRegistry *>(clientData));
}

NameRegistry *nameRegistryOf(Tcl_Interp *interp) {
    auto *registry = static_cast<NameRegistry *>(Tcl_GetAssocData(interp, nameRegistryKey, nullptr));
    if (registry == nullptr) {
        registry = new NameRegistry;
        Tcl_SetAssocData(interp, nameRegistryKey, nameRegistryDeleted, registry);
    }
    return registry;
}

// The first rename or the deletion frees the number; the trace itself goes with the command.
void nameTraceProc(ClientData clientData, Tcl_Interp *, const char *, const char *, int flags) {
    auto *trace = static_cast<NameTrace *>(clientData);
    if (!trace->givenBack) {
        trace->pool->candidates.insert(trace->number);
        trace->givenBack = true;
    }
    if (flags & TCL_TRACE_DESTROYED) {
        releaseNameRegistry(trace->registry);
        delete trace;
    }
}

// Formats prefixN into name and tells whether no command answers to it.
bool nameIsFree(Tcl_Interp *interp, const char *prefix, int number, char *name, size_t size) {
    snprintf(name, size, "%s%d", prefix, number);
    Tcl_CmdInfo info;
    return !Tcl_GetCommandInfo(interp, name, &info);
}

// A number held by another command stays a candidate: that command may go at any time.
int takeNumber(Tcl_Interp *interp, NamePool &pool, const char *prefix, char *name, size_t size) {
    for (auto it = pool.candidates.begin(); it != pool.candidates.end(); ++it) {
        if (nameIsFree(interp, prefix, *it, name, size)) {
            int number = *it;
            pool.candidates.erase(it);
            return number;
        }
    }
    for (;;) {
        int number = ++pool.highWater;
        if (nameIsFree(interp, prefix, number, name, size)) {
            return number;
        }
        pool.candidates.insert(number);
    }
}

}  // namespace

char *curlCreateNamedCommand(Tcl_Interp *interp, const char *prefix, Tcl_ObjCmdProc *proc,
                             ClientData clientData, Tcl_CmdDeleteProc *deleteProc,
                             Tcl_Command *token) {
    NameRegistry *registry = nameRegistryOf(interp);
    NamePool &pool = registry->pools[prefix];
    // Large enough for the prefix and any int.
    const size_t size = strlen(prefix) + 24;
    char *name = static_cast<char *>(Tcl_Alloc(size));
    int number = takeNumber(interp, pool, prefix, name, size);
    *token = Tcl_CreateObjCommand(interp, name, proc, clientData, deleteProc);
    auto *trace = new NameTrace{registry, &pool, number, false};
    registry->holders++;
    std::string qualified = std::string("::") + name;
    if (Tcl_TraceCommand(interp, qualified.c_str(), TCL_TRACE_RENAME | TCL_TRACE_DELETE,
                         nameTraceProc, trace) != TCL_OK) {
        registry->holders--;
        delete trace;
    }
    return name;
}

int curlVersion(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    // Composed without a length limit: a long libcurl version line is never cut.
    std::string banner = "Fetchwire Version " FETCHWIRE_VERSION " (";
    banner += curl_version();
    banner += ")";
    Tcl_SetObjResult(interp, Tcl_NewStringObj(banner.c_str(), -1));
    return TCL_OK;
}

int curlEscape(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "string");
        return TCL_ERROR;
    }
    char *escaped = curl_easy_escape(nullptr, Tcl_GetString(objv[1]), 0);
    if (escaped == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("curl::escape bad parameter", -1));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(escaped, -1));
    curl_free(escaped);
    return TCL_OK;
}

int curlUnescape(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "string");
        return TCL_ERROR;
    }
    char *unescaped = curl_easy_unescape(nullptr, Tcl_GetString(objv[1]), 0, nullptr);
    if (unescaped == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("curl::unescape bad parameter", -1));
        return TCL_ERROR;
    }
    // An encoded NUL byte ends the text.
    Tcl_SetObjResult(interp, Tcl_NewStringObj(unescaped, -1));
    curl_free(unescaped);
    return TCL_OK;
}

int curlVersionInfo(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("usage: curl::versioninfo -option", -1));
        return TCL_ERROR;
    }
    int tableIndex;
    if (Tcl_GetIndexFromObj(interp, objv[1], versionInfoTable, "option", TCL_EXACT, &tableIndex)
        != TCL_OK) {
        return TCL_ERROR;
    }
    const curl_version_info_data *info = curl_version_info(CURLVERSION_SIXTH);
    Tcl_Obj *result = nullptr;
    switch (tableIndex) {
    case 0:
        result = Tcl_NewStringObj(info->version, -1);
        break;
    case 1: {
        char hex[16];
        snprintf(hex, sizeof hex, "%X", info->version_num);
        result = Tcl_NewStringObj(hex, -1);
        break;
    }
    case 2:
        result = Tcl_NewStringObj(info->host, -1);
        break;
    case 3:
        result = Tcl_NewListObj(0, nullptr);
        for (int bit = 0; bit < 12; bit++) {
            if (info->features & (1 << bit)) {
                Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj(featureWords[bit], -1));
            }
        }
        break;
    case 4:
        result = Tcl_NewStringObj(info->ssl_version ? info->ssl_version : "", -1);
        break;
    case 5:
        result = Tcl_NewLongObj(info->ssl_version_num);
        break;
    case 6:
        result = Tcl_NewStringObj(info->libz_version ? info->libz_version : "", -1);
        break;
    case 7:
        result = Tcl_NewListObj(0, nullptr);
        for (const char *const *protocol = info->protocols; protocol && *protocol; protocol++) {
            Tcl_ListObjAppendElement(interp, result, Tcl_NewStringObj(*protocol, -1));
        }
        break;
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

int curlEasyStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    return stringErrorCommand(interp, objc, objv, EasyErrors);
}

int curlShareStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    return stringErrorCommand(interp, objc, objv, ShareErrors);
}

int curlMultiStringError(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    return stringErrorCommand(interp, objc, objv, MultiErrors);
}

int curlErrorStrings(Tcl_Interp *interp, Tcl_Obj *const objv, int type) {
    int code;
    if (Tcl_GetIntFromObj(interp, objv, &code) != TCL_OK) {
        char message[500];
        snprintf(message, sizeof message, "Invalid error code: %s", Tcl_GetString(objv));
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
        return 1;
    }
    const char *text = "";
    switch (type) {
    case EasyErrors:
        text = curl_easy_strerror(static_cast<CURLcode>(code));
        break;
    case ShareErrors:
        text = curl_share_strerror(static_cast<CURLSHcode>(code));
        break;
    case MultiErrors:
        text = curl_multi_strerror(static_cast<CURLMcode>(code));
        break;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text, -1));
    return 0;
}
