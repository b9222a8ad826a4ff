// Lifetime of records: reference counts, the scopes that bracket libcurl calls which can call back,
// what a deleted command leaves to do, and the evaluation of stored scripts. The rule itself is
// written at "Lifetime of records" in fetchwire.h; this is the only code that applies it.

#include "fetchwire.h"
#include "multi.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <vector>

// ---- Reference counts ----

void curlRetain(curlEasyState *rec) {
    rec->refCount++;
}

void curlRelease(curlEasyState *rec) {
    if (--rec->refCount == 0) {
        curlFreeRecord(rec);
    }
}

void curlRetain(curlMultiState *multi) {
    multi->refCount++;
}

void curlRelease(curlMultiState *multi) {
    if (--multi->refCount == 0) {
        curlFreeMulti(multi);
    }
}

void curlRetain(curlShareState *share) {
    share->refCount++;
}

void curlRelease(curlShareState *share) {
    if (--share->refCount == 0) {
        curlFreeShare(share);
    }
}

Tcl_Interp *curlInterpOf(const curlEasyState *rec) {
    return rec->interp;
}

Tcl_Interp *curlInterpOf(const curlMultiState *multi) {
    return multi->interp;
}

Tcl_Interp *curlInterpOf(const curlShareState *share) {
    return share->interp;
}

// ---- Deleted commands ----

namespace {
std::atomic<unsigned> easyDeletions{0};
}

// How many easy commands went away so far (in any thread) while a multi handle still listed them:
// multi handles look for deleted handles of theirs only when it changed.
unsigned curlEasyDeletions() {
    return easyDeletions.load(std::memory_order_relaxed);
}

// An easy handle still added to a multi handle is taken out at once, unless a libcurl call of that
// multi handle is on the stack: then when the outermost one has returned (curlMultiSettle).
void curlEasyCommandGone(curlEasyState *rec) {
    rec->deleted = 1;
    if (rec->multi && !rec->multi->performing) {
        curlMultiDetachEasy(rec->multi, rec);
    }
    if (rec->listedEntries > 0) {
        easyDeletions.fetch_add(1, std::memory_order_relaxed);
    }
    curlRelease(rec);
}

// libcurl's multi handle is cleaned up at once unless one of its calls is on the stack (the command
// renamed away from a callback); then when that call has returned.
void curlMultiCommandGone(curlMultiState *multi) {
    multi->deleted = 1;
    if (!multi->performing) {
        CURLMcode code = curlMultiReleaseResources(multi);
        if (!Tcl_InterpDeleted(multi->interp)) {
            Tcl_SetObjResult(multi->interp, Tcl_NewIntObj(code));
        }
    }
    curlRelease(multi);
}

// The share handle lives on while easy handles that joined it hold it.
void curlShareCommandGone(curlShareState *share) {
    curlRelease(share);
}

// ---- libcurl call scopes ----

curlMultiCall::curlMultiCall(curlMultiState *multi) : hold_(multi), multi_(multi) {
    multi_->performing++;
}

curlMultiCall::~curlMultiCall() {
    if (--multi_->performing == 0) {
        curlMultiSettle(multi_);
    }
}

void curlMultiSettle(curlMultiState *multi) {
    if (multi->settling || multi->performing) {
        return;
    }
    multi->settling = 1;
    if (multi->deleted) {
        if (multi->multiHandle) {
            curlMultiReleaseResources(multi);
        }
    } else {
        curlMultiSweepDeleted(multi);
        if (!multi->deleted) {
            curlEventsCallReturned(multi);
        }
    }
    multi->settling = 0;
}

curlEasyCall::curlEasyCall(curlEasyState *rec) : hold_(rec), multi_(rec->multi) {
    if (multi_) {
        curlRetain(multi_);
        multi_->performing++;
    }
}

curlEasyCall::~curlEasyCall() {
    if (multi_) {
        if (--multi_->performing == 0) {
            curlMultiSettle(multi_);
        }
        curlRelease(multi_);
    }
}

// ---- Stored scripts ----

void curlForgetScript(Tcl_Obj **field) {
    if (*field) {
        Tcl_DecrRefCount(*field);
        *field = nullptr;
    }
}

// The record keeps an unshared copy: its list form is never changed by anyone else, so the words
// taken from it stay valid while the record holds it.
void curlReplaceScript(Tcl_Obj **field, Tcl_Obj *value) {
    Tcl_Obj *copy = value ? Tcl_DuplicateObj(value) : nullptr;
    if (copy) {
        Tcl_IncrRefCount(copy);
    }
    curlForgetScript(field);
    *field = copy;
}

int curlEvalScript(Tcl_Interp *interp, Tcl_Obj *script) {
    Tcl_Preserve(interp);
    curlObjRef keep(script);
    int code = Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL);
    Tcl_Release(interp);
    return code;
}

namespace {

// Whether the prefix, evaluated as script text with the arguments appended, means exactly its list
// words followed by the arguments: no substitution, no command separator, no comment.
bool wordsAsWritten(Tcl_Obj *prefix) {
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(prefix, &length);
    return text[0] != '#' && strcspn(text, "$[\\;\n\r") == static_cast<size_t>(length);
}

// Any other prefix (several commands, substitutions ...) is evaluated as text with the arguments
// appended, as a script of its own.
int evalPrefixText(Tcl_Interp *interp, Tcl_Obj *prefix, int argc, Tcl_Obj *const argv[]) {
    Tcl_Obj *script = Tcl_DuplicateObj(prefix);
    curlObjRef keep(script);
    for (int i = 0; i < argc; i++) {
        Tcl_AppendToObj(script, " ", 1);
        Tcl_AppendObjToObj(script, argv[i]);
    }
    return Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL);
}

}  // namespace

int curlEvalPrefix(curlEasyState *rec, Tcl_Obj *prefix, bool asOneWord, int argc,
                   Tcl_Obj *const argv[]) {
    curlHold<curlEasyState> hold(rec);
    Tcl_Interp *interp = rec->interp;
    curlObjRef keepPrefix(prefix);
    for (int i = 0; i < argc; i++) {
        Tcl_IncrRefCount(argv[i]);
    }
    Tcl_Size count = 1;
    Tcl_Obj **words = &prefix;
    int code;
    if (!asOneWord && (!wordsAsWritten(prefix)
                       || Tcl_ListObjGetElements(nullptr, prefix, &count, &words) != TCL_OK)) {
        code = evalPrefixText(interp, prefix, argc, argv);
    } else {
        // The words on the stack: this runs once per delivered chunk of data.
        constexpr Tcl_Size onStack = 8;
        Tcl_Size total = count + argc;
        Tcl_Obj *small[onStack];
        std::vector<Tcl_Obj *> large(total > onStack ? total : 0);
        Tcl_Obj **objv = total > onStack ? large.data() : small;
        std::copy(words, words + count, objv);
        std::copy(argv, argv + argc, objv + count);
        code = total == 0 ? TCL_OK
                          : Tcl_EvalObjv(interp, static_cast<int>(total), objv, TCL_EVAL_GLOBAL);
    }
    for (int i = 0; i < argc; i++) {
        Tcl_DecrRefCount(argv[i]);
    }
    return code;
}
