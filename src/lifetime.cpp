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

// Whether the prefix, as a script, means exactly its list words: no substitution, no command
// separator, no comment. Such a prefix is called with the arguments as words of their own.
bool wordsAsWritten(Tcl_Obj *prefix) {
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(prefix, &length);
    return text[0] != '#' && strcspn(text, "$[\\;\n\r") == static_cast<size_t>(length);
}

// The last command of a script: where it starts, where it ends (before its separator and any
// trailing comment, so that words appended there extend that command), and whether its first word
// is an expansion ({*}), which may leave it without a command word at run time.
struct lastCommand {
    Tcl_Size start = -1;         // -1: the script holds no command
    Tcl_Size end = -1;
    bool expands = false;
};

// TCL_ERROR (with Tcl's message) when the script does not parse.
int findLastCommand(Tcl_Interp *interp, const char *text, Tcl_Size length, lastCommand *last) {
    const char *at = text;
    const char *stop = text + length;
    while (at < stop) {
        Tcl_Parse parse;
        if (Tcl_ParseCommand(interp, at, static_cast<Tcl_Size>(stop - at), 0, &parse) != TCL_OK) {
            return TCL_ERROR;
        }
        // term: the command's separator, or the end of the script.
        if (parse.numWords > 0) {
            last->start = parse.commandStart - text;
            last->end = parse.term - text;
            last->expands = parse.tokenPtr[0].type == TCL_TOKEN_EXPAND_WORD;
        }
        const char *next = parse.commandStart + parse.commandSize;
        Tcl_FreeParse(&parse);
        if (next <= at) {
            break;
        }
        at = next;
    }
    return TCL_OK;
}

// The text of a script up to end; a lone backslash that ends it stands for itself, and doubled it
// still does, without escaping what is appended after it.
Tcl_Obj *scriptUpTo(const char *text, Tcl_Size start, Tcl_Size end) {
    Tcl_Obj *script = Tcl_NewStringObj(text + start, end - start);
    Tcl_Size backslashes = 0;
    while (backslashes < end - start && text[end - 1 - backslashes] == '\\') {
        backslashes++;
    }
    if (backslashes % 2 == 1) {
        Tcl_AppendToObj(script, "\\", 1);
    }
    return script;
}

// Holds the arguments of one evaluation, which callers pass unheld.
class heldArguments {
public:
    heldArguments(int argc, Tcl_Obj *const argv[]) : argc_(argc), argv_(argv) {
        for (int i = 0; i < argc_; i++) {
            Tcl_IncrRefCount(argv_[i]);
        }
    }
    ~heldArguments() {
        for (int i = 0; i < argc_; i++) {
            Tcl_DecrRefCount(argv_[i]);
        }
    }
    heldArguments(const heldArguments &) = delete;
    heldArguments &operator=(const heldArguments &) = delete;
private:
    int argc_;
    Tcl_Obj *const *argv_;
};

// Calls the words followed by the arguments. No word at all (a prefix of blanks) calls nothing:
// the first argument is never taken for a command.
int evalWords(Tcl_Interp *interp, Tcl_Size count, Tcl_Obj *const words[], int argc,
              Tcl_Obj *const argv[]) {
    if (count == 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    // The words on the stack: this runs once per delivered chunk of data.
    constexpr Tcl_Size onStack = 8;
    Tcl_Size total = count + argc;
    Tcl_Obj *small[onStack];
    std::vector<Tcl_Obj *> large(total > onStack ? total : 0);
    Tcl_Obj **objv = total > onStack ? large.data() : small;
    std::copy(words, words + count, objv);
    std::copy(argv, argv + argc, objv + count);
    return Tcl_EvalObjv(interp, static_cast<int>(total), objv, TCL_EVAL_GLOBAL);
}

// A last command that begins with {*} may expand to no word at all, and then the first argument
// would be taken for the command: the commands before it run as a script, its words are made into a
// list, and that list and the arguments are called as words, or nothing when the list is empty.
int evalExpandingPrefix(Tcl_Interp *interp, const char *text, const lastCommand &last, int argc,
                        Tcl_Obj *const argv[]) {
    if (last.start > 0) {
        curlObjRef lead(Tcl_NewStringObj(text, last.start));
        int code = Tcl_EvalObjEx(interp, lead.get(), TCL_EVAL_GLOBAL);
        if (code != TCL_OK) {
            return code;
        }
    }
    curlObjRef listing(Tcl_NewStringObj("::list ", -1));
    curlObjRef command(scriptUpTo(text, last.start, last.end));
    Tcl_AppendObjToObj(listing.get(), command.get());
    int code = Tcl_EvalObjEx(interp, listing.get(), TCL_EVAL_GLOBAL);
    if (code != TCL_OK) {
        return code;
    }
    curlObjRef words(Tcl_DuplicateObj(Tcl_GetObjResult(interp)));
    Tcl_Size count;
    Tcl_Obj **word;
    if (Tcl_ListObjGetElements(interp, words.get(), &count, &word) != TCL_OK) {
        return TCL_ERROR;
    }
    return evalWords(interp, count, word, argc, argv);
}

// Any other prefix (several commands, substitutions, comments ...) is evaluated as a script whose
// last command gets the arguments as list elements, each quoted as Tcl's list rules require: they
// arrive as one word each, unchanged, and nothing in them is substituted or run. Separators and
// comments after that command are left out, so that no argument can start a command or end a
// comment.
int evalPrefixText(Tcl_Interp *interp, Tcl_Obj *prefix, int argc, Tcl_Obj *const argv[]) {
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(prefix, &length);
    lastCommand last;
    if (findLastCommand(interp, text, length, &last) != TCL_OK) {
        return TCL_ERROR;
    }
    if (last.start < 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    if (last.expands) {
        return evalExpandingPrefix(interp, text, last, argc, argv);
    }
    curlObjRef script(scriptUpTo(text, 0, last.end));
    if (argc > 0) {
        curlObjRef words(Tcl_NewListObj(argc, argv));
        Tcl_AppendToObj(script.get(), " ", 1);
        Tcl_AppendObjToObj(script.get(), words.get());
    }
    return Tcl_EvalObjEx(interp, script.get(), TCL_EVAL_GLOBAL);
}

}  // namespace

int curlEvalWords(Tcl_Interp *interp, Tcl_Obj *prefix, int argc, Tcl_Obj *const argv[]) {
    curlObjRef keepPrefix(prefix);
    heldArguments keepArguments(argc, argv);
    Tcl_Size count;
    Tcl_Obj **words;
    if (!wordsAsWritten(prefix) || Tcl_ListObjGetElements(nullptr, prefix, &count, &words) != TCL_OK) {
        return evalPrefixText(interp, prefix, argc, argv);
    }
    return evalWords(interp, count, words, argc, argv);
}

int curlEvalPrefix(curlEasyState *rec, Tcl_Obj *prefix, bool asOneWord, int argc,
                   Tcl_Obj *const argv[]) {
    curlHold<curlEasyState> hold(rec);
    if (!asOneWord) {
        return curlEvalWords(rec->interp, prefix, argc, argv);
    }
    curlObjRef keepPrefix(prefix);
    heldArguments keepArguments(argc, argv);
    return evalWords(rec->interp, 1, &prefix, argc, argv);
}
