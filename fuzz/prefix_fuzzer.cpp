// libFuzzer target for callback prefixes: hostile arguments through a hostile prefix.
//
// An input is
//     byte 0      bits 0-2: the number of arguments (0 to 4); bit 3: the arguments are byte
//                 arrays, else the bytes read as UTF-8 text (Tcl's lenient decoder)
//     byte 1      length n of the prefix (255, or fewer bytes left: the rest of the input)
//     n bytes     the prefix, as UTF-8 text
//     the rest    the arguments, separated by the byte 0xff (missing ones are empty)
// and the prefix is evaluated with the arguments by curlEvalWords, the evaluator of every callback.
//
// The interpreter has no command but "target" and "list" (which the evaluator itself may use), and
// an object trace records every command that runs, with its words. So whatever the prefix holds
// (substitutions, several commands, comments, an unbalanced brace), what it runs is visible, and
// the same prefix is evaluated a second time with placeholder words (which it cannot spell) in
// place of the arguments. The two runs must agree: the same answer, the same commands with the same words,
// except that where the placeholders arrived as the last words of the last command, the arguments
// arrived instead, each as exactly one word, unchanged. A command too many or too few, a word split
// or joined, or anything run from an argument is a fault, as is any sanitizer report.

#include "fetchwire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

Tcl_Interp *interp;
Tcl_Encoding utf8;
Tcl_Obj *calls;              // the words of every command run so far, one list each

int targetCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int recordCommand(ClientData, Tcl_Interp *, int, const char *, Tcl_Command, int objc,
                  Tcl_Obj *const objv[]) {
    Tcl_ListObjAppendElement(nullptr, calls, Tcl_NewListObj(objc, objv));
    return TCL_OK;
}

void die(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// Removes every command of every namespace but list: the prefix can run nothing else.
void emptyInterp() {
    const char *list = "set all {}; set todo ::; while {[llength $todo]} {"
                       " set ns [lindex $todo 0]; set todo [lrange $todo 1 end];"
                       " lappend todo {*}[namespace children $ns];"
                       " foreach c [info commands ${ns}::*] {lappend all $c}}; set all";
    if (Tcl_EvalEx(interp, list, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        die(Tcl_GetStringResult(interp));
    }
    Tcl_Obj *all = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(all);
    Tcl_Size count;
    Tcl_Obj **names;
    Tcl_ListObjGetElements(nullptr, all, &count, &names);
    for (Tcl_Size i = 0; i < count; i++) {
        if (strcmp(Tcl_GetString(names[i]), "::list") != 0) {
            Tcl_DeleteCommand(interp, Tcl_GetString(names[i]));
        }
    }
    Tcl_DecrRefCount(all);
    Tcl_ResetResult(interp);
}

Tcl_Obj *textOf(const uint8_t *bytes, size_t length) {
    Tcl_DString text;
    Tcl_ExternalToUtfDString(utf8, reinterpret_cast<const char *>(bytes), static_cast<int>(length),
                             &text);
    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text));
    Tcl_DStringFree(&text);
    return obj;
}

struct Run {
    int code;
    std::string result;
    Tcl_Obj *calls;          // held
};

Run evaluate(Tcl_Obj *prefix, const std::vector<Tcl_Obj *> &arguments) {
    calls = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(calls);
    Run run;
    run.code = curlEvalWords(interp, prefix, static_cast<int>(arguments.size()),
                             const_cast<Tcl_Obj *const *>(arguments.data()));
    run.result = Tcl_GetStringResult(interp);
    run.calls = calls;
    Tcl_ResetResult(interp);
    return run;
}

// Whether two lists hold the same words, byte for byte; nested: lists of such lists.
bool sameWords(Tcl_Obj *a, Tcl_Obj *b, bool nested = false) {
    Tcl_Size na, nb;
    Tcl_Obj **wa, **wb;
    Tcl_ListObjGetElements(nullptr, a, &na, &wa);
    Tcl_ListObjGetElements(nullptr, b, &nb, &wb);
    if (na != nb) {
        return false;
    }
    for (Tcl_Size i = 0; i < na; i++) {
        Tcl_Size la, lb;
        const char *sa = Tcl_GetStringFromObj(wa[i], &la);
        const char *sb = Tcl_GetStringFromObj(wb[i], &lb);
        if (nested ? !sameWords(wa[i], wb[i]) : la != lb || std::string(sa, la) != std::string(sb, lb)) {
            return false;
        }
    }
    return true;
}

// The commands of the placeholder run, with the placeholders that end its last command replaced by
// the arguments: what the run with the arguments must have run.
Tcl_Obj *expectedCalls(Tcl_Obj *placeholderCalls, const std::vector<Tcl_Obj *> &placeholders,
                       const std::vector<Tcl_Obj *> &arguments) {
    Tcl_Obj *expected = Tcl_DuplicateObj(placeholderCalls);
    Tcl_Size count;
    Tcl_Obj **each;
    Tcl_ListObjGetElements(nullptr, expected, &count, &each);
    if (count == 0 || placeholders.empty()) {
        return expected;
    }
    Tcl_Size words;
    Tcl_Obj **word;
    Tcl_ListObjGetElements(nullptr, each[count - 1], &words, &word);
    Tcl_Size n = static_cast<Tcl_Size>(placeholders.size());
    if (words < n) {
        return expected;
    }
    Tcl_Obj *tail = Tcl_NewListObj(n, word + words - n);
    Tcl_Obj *wanted = Tcl_NewListObj(n, placeholders.data());
    Tcl_IncrRefCount(tail);
    Tcl_IncrRefCount(wanted);
    if (sameWords(tail, wanted)) {
        Tcl_Obj *last = Tcl_NewListObj(words - n, word);
        for (Tcl_Obj *argument : arguments) {
            Tcl_ListObjAppendElement(nullptr, last, argument);
        }
        Tcl_ListObjReplace(nullptr, expected, count - 1, 1, 1, &last);
    }
    Tcl_DecrRefCount(tail);
    Tcl_DecrRefCount(wanted);
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    // Variables for the prefixes to read; their values hold what a substitution must not run.
    Tcl_SetVar2(interp, "x", nullptr, "[target pwned]", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "a", "1", "a b;c", TCL_GLOBAL_ONLY);
    emptyInterp();
    Tcl_CreateObjCommand(interp, "target", targetCmd, nullptr, nullptr);
    Tcl_CreateObjTrace(interp, 0, 0, recordCommand, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    int argc = data[0] & 7;
    if (argc > 4) {
        argc = 4;
    }
    bool bytes = (data[0] & 8) != 0;
    size_t at = 2;
    size_t length = data[1];
    if (length == 255 || length > size - at) {
        length = size - at;
    }
    Tcl_Obj *prefix = textOf(data + at, length);
    Tcl_IncrRefCount(prefix);
    at += length;

    // The placeholders carry a hash of the input, which the prefix cannot spell in advance.
    size_t seal = std::hash<std::string>()(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<Tcl_Obj *> arguments;
    std::vector<Tcl_Obj *> placeholders;
    for (int i = 0; i < argc; i++) {
        size_t end = at;
        while (end < size && data[end] != 0xff) {
            end++;
        }
        Tcl_Obj *argument = bytes ? Tcl_NewByteArrayObj(data + at, static_cast<Tcl_Size>(end - at))
                                  : textOf(data + at, end - at);
        Tcl_IncrRefCount(argument);
        arguments.push_back(argument);
        Tcl_Obj *placeholder = Tcl_ObjPrintf("placeholder-%zx-%d", seal, i);
        Tcl_IncrRefCount(placeholder);
        placeholders.push_back(placeholder);
        at = end < size ? end + 1 : end;
    }

    Run plain = evaluate(prefix, placeholders);
    Run hostile = evaluate(prefix, arguments);
    Tcl_Obj *expected = expectedCalls(plain.calls, placeholders, arguments);
    Tcl_IncrRefCount(expected);
    if (plain.code != hostile.code || !sameWords(expected, hostile.calls, true)
        || (plain.code == TCL_ERROR && plain.result != hostile.result)) {
        fprintf(stderr, "prefix {%s}\nplaceholders: code %d, calls %s, result %s\n"
                        "arguments: code %d, calls %s, result %s\nexpected calls %s\n",
                Tcl_GetString(prefix), plain.code, Tcl_GetString(plain.calls), plain.result.c_str(),
                hostile.code, Tcl_GetString(hostile.calls), hostile.result.c_str(),
                Tcl_GetString(expected));
        abort();
    }
    Tcl_DecrRefCount(expected);
    Tcl_DecrRefCount(plain.calls);
    Tcl_DecrRefCount(hostile.calls);
    for (Tcl_Obj *obj : arguments) {
        Tcl_DecrRefCount(obj);
    }
    for (Tcl_Obj *obj : placeholders) {
        Tcl_DecrRefCount(obj);
    }
    Tcl_DecrRefCount(prefix);
    return 0;
}
