// libcurl's own options: every data option that the linked libcurl lists at run time
// (curl_easy_option_next) beyond the package's table, with the words derived from libcurl's names,
// the two lookup tables that hold the package's words first and these after them, the setter for
// each libcurl type, and the string lists that the record owns for them.

#include "fetchwire.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// One line of an HSTS file: a host (a leading dot: its subdomains too) and when it expires.
struct curlHstsLine {
    std::string host;
    bool subdomains;
    std::string expire;          // "YYYYMMDD HH:MM:SS", or empty for never
};

// The -hsts files. Given to libcurl (CURLOPT_HSTS), their names go into a list of libcurl's own
// that 7.88's curl_easy_duphandle hands to the copy as well (both would free it), and taking that
// list back empties the handle's HSTS cache without saving what it learned. So the names stay
// here: the files are read into libcurl's cache through its read callback, each once, at the next
// transfer, and the cache is written to the last name, in libcurl's file format, when the handle
// goes (through its write callback). A copy reads the files anew at its first transfer.
struct curlHstsFiles {
    std::vector<std::string> names;
    size_t loaded = 0;           // names[0, loaded) are in libcurl's cache
    bool enabled = false;        // libcurl keeps a cache: -hsts, or -hstsctrl with its enable bit
    bool readOnly = false;       // -hstsctrl's read-only bit: the files are read, never written
    std::vector<curlHstsLine> reading;  // lines on their way into libcurl's cache
    size_t next = 0;
    std::string saved;           // the lines that libcurl hands out when the handle goes
};

// String lists of libcurl's options, owned by the record, keyed by the option, and the -hsts files.
struct curlOwnedLists {
    std::map<CURLoption, struct curl_slist *> lists;
    curlHstsFiles hsts;
};

namespace {

// Words for the enumerated options where a word says more than a number; a number stays accepted.
struct WordSet {
    const char *name;                // libcurl's name of the option
    const char *const *words;
    const long *values;
    const char *messageWord;
    bool flags;                      // a list of words whose values are ORed
};

const char *const sslOptionWords[] = {
    "allowbeast", "norevoke", "nopartialchain", "revokebesteffort", "nativeca", "autoclientcert",
#ifdef CURLSSLOPT_EARLYDATA
    "earlydata",
#endif
    nullptr};
constexpr long sslOptionValues[] = {
    CURLSSLOPT_ALLOW_BEAST, CURLSSLOPT_NO_REVOKE, CURLSSLOPT_NO_PARTIALCHAIN,
    CURLSSLOPT_REVOKE_BEST_EFFORT, CURLSSLOPT_NATIVE_CA, CURLSSLOPT_AUTO_CLIENT_CERT,
#ifdef CURLSSLOPT_EARLYDATA
    CURLSSLOPT_EARLYDATA,
#endif
};

const char *const proxySslVersionWords[] = {"default", "tlsv1", "sslv2", "sslv3", "tlsv1_0",
                                            "tlsv1_1", "tlsv1_2", "tlsv1_3", nullptr};
constexpr long proxySslVersionValues[] = {
    CURL_SSLVERSION_DEFAULT, CURL_SSLVERSION_TLSv1, CURL_SSLVERSION_SSLv2, CURL_SSLVERSION_SSLv3,
    CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_TLSv1_2,
    CURL_SSLVERSION_TLSv1_3};

const char *const headerOptWords[] = {"unified", "separate", nullptr};
constexpr long headerOptValues[] = {CURLHEADER_UNIFIED, CURLHEADER_SEPARATE};

const char *const rtspRequestWords[] = {"options", "describe", "announce", "setup", "play", "pause",
                                        "teardown", "get_parameter", "set_parameter", "record",
                                        "receive", nullptr};
constexpr long rtspRequestValues[] = {
    CURL_RTSPREQ_OPTIONS, CURL_RTSPREQ_DESCRIBE, CURL_RTSPREQ_ANNOUNCE, CURL_RTSPREQ_SETUP,
    CURL_RTSPREQ_PLAY, CURL_RTSPREQ_PAUSE, CURL_RTSPREQ_TEARDOWN, CURL_RTSPREQ_GET_PARAMETER,
    CURL_RTSPREQ_SET_PARAMETER, CURL_RTSPREQ_RECORD, CURL_RTSPREQ_RECEIVE};

constexpr WordSet wordSets[] = {
    {"SSL_OPTIONS", sslOptionWords, sslOptionValues, "ssl option", true},
    {"PROXY_SSL_OPTIONS", sslOptionWords, sslOptionValues, "ssl option", true},
    {"PROXY_SSLVERSION", proxySslVersionWords, proxySslVersionValues, "proxy sslversion", false},
    {"HEADEROPT", headerOptWords, headerOptValues, "header option", false},
    {"RTSP_REQUEST", rtspRequestWords, rtspRequestValues, "rtsp request", false},
};

struct LibOption {
    std::string word;            // -pipewait
    std::string curlWord;        // CURLOPT_PIPEWAIT
    CURLoption id;
    curl_easytype type;
    bool alias;
    bool secret;                 // the value is never shown in a message
    bool byConfigure;            // the word is not one of the package's own words
    bool bySetopt;               // the same for the setopt word
    const WordSet *words;
};

bool isSecret(const std::string &name) {
    for (const char *part : {"PASSWORD", "PASSWD", "BEARER", "SECRET"}) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool carriesData(curl_easytype type) {
    switch (type) {
    case CURLOT_LONG:
    case CURLOT_VALUES:
    case CURLOT_OFF_T:
    case CURLOT_STRING:
    case CURLOT_SLIST:
    case CURLOT_BLOB:
        return true;
    default:
        return false;
    }
}

// The two lookup tables: the package's words in their order, then libcurl's, each sorted; the
// position in a table maps to an option index.
struct LookupTable {
    std::vector<const char *> words;
    std::vector<int> indexOf;
};

struct Catalogue {
    std::vector<LibOption> options;  // option index curlOptionCount + i, in libcurl's order
    LookupTable configure;
    LookupTable setopt;
};

LookupTable buildTable(const std::vector<LibOption> &options, bool setoptWords) {
    LookupTable table;
    for (int i = 0; i < curlOptionCount; i++) {
        table.words.push_back(setoptWords ? curlOptionCurlWord(i) : curlOptionWord(i));
        table.indexOf.push_back(i);
    }
    std::vector<int> order;
    for (size_t i = 0; i < options.size(); i++) {
        if (setoptWords ? options[i].bySetopt : options[i].byConfigure) {
            order.push_back(static_cast<int>(i));
        }
    }
    auto wordOf = [&](int i) -> const std::string & {
        return setoptWords ? options[i].curlWord : options[i].word;
    };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return wordOf(a) < wordOf(b); });
    for (int i : order) {
        table.words.push_back(wordOf(i).c_str());
        table.indexOf.push_back(curlOptionCount + i);
    }
    table.words.push_back(nullptr);
    return table;
}

bool isPackageWord(const std::string &word, bool setoptWord) {
    for (int i = 0; i < curlOptionCount; i++) {
        if (word == (setoptWord ? curlOptionCurlWord(i) : curlOptionWord(i))) {
            return true;
        }
    }
    return false;
}

Catalogue buildCatalogue() {
    Catalogue catalogue;
    std::vector<LibOption> &options = catalogue.options;
    auto taken = [&](const std::string &word, bool setoptWord) {
        if (isPackageWord(word, setoptWord)) {
            return true;
        }
        for (const LibOption &o : options) {
            if ((setoptWord ? o.curlWord : o.word) == word) {
                return true;
            }
        }
        return false;
    };
    for (const struct curl_easyoption *o = curl_easy_option_next(nullptr); o;
         o = curl_easy_option_next(o)) {
        // Options whose package row keeps state of its own are set through that row only.
        if (!carriesData(o->type) || curlOptionHasOwnSteps(o->id)) {
            continue;
        }
        LibOption option;
        option.word = "-" + curlSquashedName(o->name);
        option.curlWord = std::string("CURLOPT_") + o->name;
        option.id = o->id;
        option.type = o->type;
        option.alias = (o->flags & CURLOT_FLAG_ALIAS) != 0;
        option.secret = isSecret(o->name);
        option.byConfigure = !taken(option.word, false);
        option.bySetopt = !taken(option.curlWord, true);
        option.words = nullptr;
        for (const WordSet &set : wordSets) {
            if (strcmp(set.name, o->name) == 0) {
                option.words = &set;
            }
        }
        if (option.byConfigure || option.bySetopt) {
            options.push_back(option);
        }
    }
    catalogue.configure = buildTable(options, false);
    catalogue.setopt = buildTable(options, true);
    return catalogue;
}

// Built once, on first use, from the libcurl that the process runs with.
const Catalogue &catalogue() {
    static const Catalogue built = buildCatalogue();
    return built;
}

const LibOption &libOption(int tableIndex) {
    return catalogue().options[tableIndex - curlOptionCount];
}

const char *shown(const LibOption &option, const char *value) {
    return option.secret ? "********" : value;
}

// libcurl refused the value: its own words for why. Bytes (keys, certificates) are given by size.
int refused(Tcl_Interp *interp, const LibOption &option, Tcl_Obj *value, CURLcode code) {
    std::string text;
    if (option.type == CURLOT_BLOB) {
        Tcl_Size length;
        std::string scratch;
        curlBytesOf(value, &length, scratch);
        text = std::to_string(length) + " bytes";
    } else {
        text = shown(option, Tcl_GetString(value));
    }
    text += ": ";
    text += curl_easy_strerror(code);
    curlErrorSetOpt(interp, option.word.c_str(), text.c_str());
    return TCL_ERROR;
}

int notOfItsType(Tcl_Interp *interp, const LibOption &option, Tcl_Obj *value) {
    curlErrorSetOpt(interp, option.word.c_str(), shown(option, Tcl_GetString(value)));
    return TCL_ERROR;
}

// A number, a boolean, or the words of the option's word set.
int readLong(Tcl_Interp *interp, const LibOption &option, Tcl_Obj *value, long *number) {
    if (Tcl_GetLongFromObj(nullptr, value, number) == TCL_OK) {
        return TCL_OK;
    }
    const WordSet *set = option.words;
    if (set == nullptr) {
        int flag;
        if (Tcl_GetBooleanFromObj(nullptr, value, &flag) == TCL_OK) {
            *number = flag;
            return TCL_OK;
        }
        return notOfItsType(interp, option, value);
    }
    Tcl_Size count = 1;
    Tcl_Obj **elements = &value;
    if (set->flags && Tcl_ListObjGetElements(interp, value, &count, &elements) != TCL_OK) {
        return TCL_ERROR;
    }
    *number = 0;
    for (int i = 0; i < count; i++) {
        int position;
        if (Tcl_GetIndexFromObj(interp, elements[i], set->words, set->messageWord, TCL_EXACT,
                                &position) != TCL_OK) {
            return TCL_ERROR;
        }
        *number |= set->values[position];
    }
    return TCL_OK;
}

curlOwnedLists *ownedLists(curlEasyState *rec) {
    if (rec->ownedLists == nullptr) {
        rec->ownedLists = new curlOwnedLists;
    }
    return rec->ownedLists;
}

int setList(Tcl_Interp *interp, curlEasyState *rec, const LibOption &option, Tcl_Obj *value) {
    if (curlRefuseWhileRunning(interp, rec, option.word.c_str()) != TCL_OK) {
        return TCL_ERROR;
    }
    // An alias of a list that a package row keeps shares that row's field.
    struct curl_slist **field = curlOptionListField(rec, option.id);
    if (field == nullptr) {
        field = &ownedLists(rec)->lists[option.id];
    }
    struct curl_slist *list = nullptr;
    if (SetoptsList(interp, &list, value)) {
        return TCL_ERROR;
    }
    CURLcode code = curl_easy_setopt(rec->easyHandle, option.id, list);
    if (code != CURLE_OK) {
        curl_slist_free_all(list);
        return refused(interp, option, value, code);
    }
    curl_slist_free_all(*field);
    *field = list;
    return TCL_OK;
}

int setBlob(Tcl_Interp *interp, CURL *easy, const LibOption &option, Tcl_Obj *value) {
    Tcl_Size length;
    std::string scratch;
    const unsigned char *bytes = curlBytesOf(value, &length, scratch);
    struct curl_blob blob = {const_cast<unsigned char *>(bytes), static_cast<size_t>(length), CURL_BLOB_COPY};
    // An empty value takes the blob back.
    CURLcode code = curl_easy_setopt(easy, option.id, length ? &blob : nullptr);
    return code == CURLE_OK ? TCL_OK : refused(interp, option, value, code);
}

// ---- HSTS files ----

// The lines of an HSTS file as libcurl reads them: blanks first skipped, # starts a comment, then
// a host and a quoted date ("unlimited": never expires). A line libcurl could not take is left out.
void readHstsFile(const std::string &name, std::vector<curlHstsLine> *lines) {
    FILE *in = fopen(name.c_str(), "r");
    if (in == nullptr) {
        return;
    }
    char line[4096];
    while (fgets(line, sizeof line, in)) {
        char host[257];
        char date[65];
        const char *at = line + strspn(line, " \t");
        if (*at == '#' || sscanf(at, "%256s \"%64[^\"]\"", host, date) != 2) {
            continue;
        }
        curlHstsLine entry;
        entry.subdomains = host[0] == '.';
        entry.host = host + (entry.subdomains ? 1 : 0);
        entry.expire = strcmp(date, "unlimited") == 0 ? "" : date;
        if (!entry.host.empty() && entry.expire.size() < sizeof(curl_hstsentry::expire)) {
            lines->push_back(entry);
        }
    }
    fclose(in);
}

// libcurl asks for the entries of its cache before every transfer (and for a copy being made,
// which reads the files itself later): the files not read yet, one entry at a time.
CURLSTScode hstsRead(CURL *easy, struct curl_hstsentry *entry, void *userp) {
    auto *rec = static_cast<curlEasyState *>(userp);
    if (rec->ownedLists == nullptr || easy != rec->easyHandle) {
        return CURLSTS_DONE;
    }
    curlHstsFiles &hsts = rec->ownedLists->hsts;
    if (hsts.next == 0) {
        hsts.reading.clear();
        for (; hsts.loaded < hsts.names.size(); hsts.loaded++) {
            readHstsFile(hsts.names[hsts.loaded], &hsts.reading);
        }
    }
    while (hsts.next < hsts.reading.size()) {
        const curlHstsLine &line = hsts.reading[hsts.next++];
        if (line.host.size() > entry->namelen) {
            continue;
        }
        memcpy(entry->name, line.host.c_str(), line.host.size() + 1);
        entry->includeSubDomains = line.subdomains;
        memcpy(entry->expire, line.expire.c_str(), line.expire.size() + 1);
        return CURLSTS_OK;
    }
    hsts.reading.clear();
    hsts.next = 0;
    return CURLSTS_DONE;
}

// libcurl hands out its cache when the handle goes: each entry as a line of the file.
CURLSTScode hstsWrite(CURL *, struct curl_hstsentry *entry, struct curl_index *, void *userp) {
    auto *rec = static_cast<curlEasyState *>(userp);
    if (rec->ownedLists) {
        std::string &saved = rec->ownedLists->hsts.saved;
        saved += entry->includeSubDomains ? "." : "";
        saved.append(entry->name, strlen(entry->name));
        saved += " \"";
        saved += entry->expire;
        saved += "\"\n";
    }
    return CURLSTS_OK;
}

CURLcode setHstsCallbacks(curlEasyState *rec) {
    CURL *easy = rec->easyHandle;
    curl_easy_setopt(easy, CURLOPT_HSTSREADFUNCTION, hstsRead);
    curl_easy_setopt(easy, CURLOPT_HSTSREADDATA, rec);
    curl_easy_setopt(easy, CURLOPT_HSTSWRITEFUNCTION, hstsWrite);
    return curl_easy_setopt(easy, CURLOPT_HSTSWRITEDATA, rec);
}

// -hsts name: libcurl keeps a cache (as CURLOPT_HSTS would make it), the file is read before the
// next transfer and the last name is the one written.
CURLcode addHstsFile(curlEasyState *rec, const char *name) {
    curlHstsFiles &hsts = ownedLists(rec)->hsts;
    long control = CURLHSTS_ENABLE | (hsts.readOnly ? CURLHSTS_READONLYFILE : 0L);
    CURLcode code = curl_easy_setopt(rec->easyHandle, CURLOPT_HSTS_CTRL, control);
    if (code == CURLE_OK) {
        code = setHstsCallbacks(rec);
    }
    if (code == CURLE_OK) {
        hsts.names.push_back(name);
        hsts.enabled = true;
    }
    return code;
}

}  // namespace

std::string curlSquashedName(const char *name) {
    std::string word;
    for (const char *c = name; *c; c++) {
        if (*c != '_') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
    }
    return word;
}

int curlLookupOption(Tcl_Interp *interp, Tcl_Obj *word, bool setoptWord, int *tableIndex) {
    const LookupTable &table = setoptWord ? catalogue().setopt : catalogue().configure;
    int position;
    if (Tcl_GetIndexFromObj(interp, word, table.words.data(), "option", TCL_EXACT, &position)
        != TCL_OK) {
        return TCL_ERROR;
    }
    *tableIndex = table.indexOf[position];
    return TCL_OK;
}

const char *curlLibOptionWord(int tableIndex) {
    return libOption(tableIndex).word.c_str();
}

int curlSetLibOption(Tcl_Interp *interp, curlEasyState *rec, Tcl_Obj *value, int tableIndex) {
    const LibOption &option = libOption(tableIndex);
    CURL *easy = rec->easyHandle;
    CURLcode code = CURLE_OK;
    switch (option.type) {
    case CURLOT_LONG:
    case CURLOT_VALUES: {
        long number;
        if (readLong(interp, option, value, &number) != TCL_OK) {
            return TCL_ERROR;
        }
        code = curl_easy_setopt(easy, option.id, number);
        if (code == CURLE_OK && option.id == CURLOPT_HSTS_CTRL) {
            ownedLists(rec)->hsts.enabled = (number & CURLHSTS_ENABLE) != 0;
            ownedLists(rec)->hsts.readOnly = (number & CURLHSTS_READONLYFILE) != 0;
        }
        break;
    }
    case CURLOT_OFF_T: {
        Tcl_WideInt number;
        if (Tcl_GetWideIntFromObj(nullptr, value, &number) != TCL_OK) {
            return notOfItsType(interp, option, value);
        }
        code = curl_easy_setopt(easy, option.id, static_cast<curl_off_t>(number));
        break;
    }
    case CURLOT_STRING:
        if (option.id == CURLOPT_HSTS) {
            code = addHstsFile(rec, Tcl_GetString(value));
            break;
        }
        // libcurl copies every string option.
        code = curl_easy_setopt(easy, option.id, Tcl_GetString(value));
        break;
    case CURLOT_SLIST:
        return setList(interp, rec, option, value);
    case CURLOT_BLOB:
        return setBlob(interp, easy, option, value);
    default:
        return TCL_ERROR;
    }
    return code == CURLE_OK ? TCL_OK : refused(interp, option, value, code);
}

// ---- Lists owned by the record ----

void curlFreeOwnedLists(curlEasyState *rec) {
    if (rec->ownedLists == nullptr) {
        return;
    }
    for (auto &entry : rec->ownedLists->lists) {
        curl_slist_free_all(entry.second);
    }
    delete rec->ownedLists;
    rec->ownedLists = nullptr;
}

void curlCopyOwnedLists(const curlEasyState *fromRec, curlEasyState *toRec) {
    toRec->ownedLists = nullptr;
    if (fromRec->ownedLists == nullptr) {
        return;
    }
    toRec->ownedLists = new curlOwnedLists;
    for (const auto &entry : fromRec->ownedLists->lists) {
        toRec->ownedLists->lists[entry.first] = curlCopySlist(entry.second);
    }
    toRec->ownedLists->hsts.names = fromRec->ownedLists->hsts.names;
    toRec->ownedLists->hsts.enabled = fromRec->ownedLists->hsts.enabled;
    toRec->ownedLists->hsts.readOnly = fromRec->ownedLists->hsts.readOnly;
}

void curlHandOwnedLists(curlEasyState *rec, bool own) {
    if (rec->ownedLists == nullptr) {
        return;
    }
    for (const auto &entry : rec->ownedLists->lists) {
        curl_easy_setopt(rec->easyHandle, entry.first, own ? entry.second : nullptr);
    }
    if (own && !rec->ownedLists->hsts.names.empty()) {
        setHstsCallbacks(rec);
    }
}

void curlHstsBeforeReset(curlEasyState *rec) {
    // libcurl's reset keeps the cache: it goes unsaved, as the names go.
    if (rec->ownedLists && !rec->ownedLists->hsts.names.empty()) {
        curl_easy_setopt(rec->easyHandle, CURLOPT_HSTS_CTRL, 0L);
    }
}

// After curl_easy_cleanup, which handed out the cache: the file holds it, as libcurl writes it.
// As libcurl does, the lines go to a file beside it first, which then takes its place, so that a
// write that fails half-way leaves the old file whole.
void curlHstsAfterCleanup(curlEasyState *rec) {
    if (rec->ownedLists == nullptr) {
        return;
    }
    const curlHstsFiles &hsts = rec->ownedLists->hsts;
    if (!hsts.enabled || hsts.readOnly || hsts.names.empty() || hsts.names.back().empty()) {
        return;
    }
    const std::string &name = hsts.names.back();
    std::string partial = name + ".partial";
    FILE *out = fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        return;
    }
    fputs("# Your HSTS cache. https://curl.se/docs/hsts.html\n"
          "# This file was generated by libcurl! Edit at your own risk.\n", out);
    fputs(hsts.saved.c_str(), out);
    bool written = !ferror(out);
    written = fclose(out) == 0 && written;
    // rename() does not replace an existing file on Windows.
    if (!written || (rename(partial.c_str(), name.c_str()) != 0
                     && (remove(name.c_str()) != 0 || rename(partial.c_str(), name.c_str()) != 0))) {
        remove(partial.c_str());
    }
}

// ---- What a script can ask: ::curl::options ----

namespace {

const char *typeWord(const LibOption &option) {
    if (option.words) {
        return option.words->flags ? "flags" : "word";
    }
    switch (option.type) {
    case CURLOT_LONG:
    case CURLOT_VALUES:
        return "integer";
    case CURLOT_OFF_T:
        return "wideinteger";
    case CURLOT_STRING:
        return "string";
    case CURLOT_SLIST:
        return "list";
    case CURLOT_BLOB:
        return "bytes";
    default:
        return "";
    }
}

Tcl_Obj *description(const char *word, const char *curlWord, const char *type,
                     const char *const *words) {
    Tcl_Obj *vocabulary = Tcl_NewListObj(0, nullptr);
    for (; words && *words; words++) {
        Tcl_ListObjAppendElement(nullptr, vocabulary, Tcl_NewStringObj(*words, -1));
    }
    Tcl_Obj *items[] = {Tcl_NewStringObj(word, -1), Tcl_NewStringObj(curlWord, -1),
                        Tcl_NewStringObj(type, -1), vocabulary};
    return Tcl_NewListObj(4, items);
}

// {configure-word setopt-word type words}: the package's options in their order, then libcurl's.
Tcl_Obj *easyOptionList() {
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < curlOptionCount; i++) {
        Tcl_ListObjAppendElement(nullptr, result,
                                 description(curlOptionWord(i), curlOptionCurlWord(i),
                                             curlOptionKind(i), curlOptionVocabulary(i)));
    }
    for (const LibOption &option : catalogue().options) {
        Tcl_ListObjAppendElement(nullptr, result,
                                 description(option.byConfigure ? option.word.c_str() : "",
                                             option.bySetopt ? option.curlWord.c_str() : "",
                                             typeWord(option),
                                             option.words ? option.words->words : nullptr));
    }
    return result;
}

const char *const optionSubjects[] = {"easy", "multi", "info", nullptr};

}  // namespace

int curlOptionsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "easy|multi|info");
        return TCL_ERROR;
    }
    int subject;
    if (Tcl_GetIndexFromObj(interp, objv[1], optionSubjects, "subject", TCL_EXACT, &subject)
        != TCL_OK) {
        return TCL_ERROR;
    }
    switch (subject) {
    case 0:
        Tcl_SetObjResult(interp, easyOptionList());
        break;
    case 1:
        Tcl_SetObjResult(interp, curlMultiOptionList());
        break;
    default:
        Tcl_SetObjResult(interp, curlInfoItemList());
        break;
    }
    return TCL_OK;
}
