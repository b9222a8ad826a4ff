// Transfer information: getinfo.

#include "fetchwire.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The kind fixes two things at once: the C variable that curl_easy_getinfo writes through in
// curlGetInfo, and the shape of the Tcl value made from it. A new kind therefore needs a case
// there and a word in kindWord. CertInfo and CertChain ask libcurl for the same item and differ
// only in the value they build.
enum class InfoKind { String, Integer, Double, CountAsDouble, AuthMethods, StringList, CertInfo,
                      Wide, Socket, CertChain };

struct InfoRow {
    // Null in the rows that buildInfoCatalogue adds after infoRows; their words live in
    // InfoCatalogue::words.
    const char *word;
    CURLINFO info;
    InfoKind kind;
};

// The sizes, speeds and announced lengths come from libcurl's curl_off_t forms where it has them
// (the double forms are deprecated), given as the same floating-point numbers.
#if LIBCURL_VERSION_NUM >= 0x073700
#define COUNT_AS_DOUBLE(name) CURLINFO_##name##_T, InfoKind::CountAsDouble
#else
// Expands to two initialisers, the item and its kind, so that a row such as {"sizeupload",
// COUNT_AS_DOUBLE(SIZE_UPLOAD)} still fills the three fields of InfoRow.
#define COUNT_AS_DOUBLE(name) CURLINFO_##name, InfoKind::Double
#endif

// A row's position here is the index that curlGetInfo receives for it, since buildInfoCatalogue
// copies these rows first and in this order. Rows must keep the order of getInfoTable.
constexpr InfoRow infoRows[] = {
    /*  0 */ {"effectiveurl", CURLINFO_EFFECTIVE_URL, InfoKind::String},
    /*  1 */ {"httpcode", CURLINFO_RESPONSE_CODE, InfoKind::Integer},
    /*  2 */ {"responsecode", CURLINFO_RESPONSE_CODE, InfoKind::Integer},
    /*  3 */ {"filetime", CURLINFO_FILETIME, InfoKind::Integer},
    /*  4 */ {"totaltime", CURLINFO_TOTAL_TIME, InfoKind::Double},
    /*  5 */ {"namelookuptime", CURLINFO_NAMELOOKUP_TIME, InfoKind::Double},
    /*  6 */ {"connecttime", CURLINFO_CONNECT_TIME, InfoKind::Double},
    /*  7 */ {"pretransfertime", CURLINFO_PRETRANSFER_TIME, InfoKind::Double},
    /*  8 */ {"sizeupload", COUNT_AS_DOUBLE(SIZE_UPLOAD)},
    /*  9 */ {"sizedownload", COUNT_AS_DOUBLE(SIZE_DOWNLOAD)},
    /* 10 */ {"speeddownload", COUNT_AS_DOUBLE(SPEED_DOWNLOAD)},
    /* 11 */ {"speedupload", COUNT_AS_DOUBLE(SPEED_UPLOAD)},
    /* 12 */ {"headersize", CURLINFO_HEADER_SIZE, InfoKind::Integer},
    /* 13 */ {"requestsize", CURLINFO_REQUEST_SIZE, InfoKind::Integer},
    /* 14 */ {"sslverifyresult", CURLINFO_SSL_VERIFYRESULT, InfoKind::Integer},
    /* 15 */ {"contentlengthdownload", COUNT_AS_DOUBLE(CONTENT_LENGTH_DOWNLOAD)},
    /* 16 */ {"contentlengthupload", COUNT_AS_DOUBLE(CONTENT_LENGTH_UPLOAD)},
    /* 17 */ {"starttransfertime", CURLINFO_STARTTRANSFER_TIME, InfoKind::Double},
    /* 18 */ {"contenttype", CURLINFO_CONTENT_TYPE, InfoKind::String},
    /* 19 */ {"redirecttime", CURLINFO_REDIRECT_TIME, InfoKind::Double},
    /* 20 */ {"redirectcount", CURLINFO_REDIRECT_COUNT, InfoKind::Integer},
    /* 21 */ {"httpauthavail", CURLINFO_HTTPAUTH_AVAIL, InfoKind::AuthMethods},
    /* 22 */ {"proxyauthavail", CURLINFO_PROXYAUTH_AVAIL, InfoKind::AuthMethods},
    /* 23 */ {"oserrno", CURLINFO_OS_ERRNO, InfoKind::Integer},
    /* 24 */ {"numconnects", CURLINFO_NUM_CONNECTS, InfoKind::Integer},
    /* 25 */ {"sslengines", CURLINFO_SSL_ENGINES, InfoKind::StringList},
    /* 26 */ {"httpconnectcode", CURLINFO_HTTP_CONNECTCODE, InfoKind::Integer},
    /* 27 */ {"cookielist", CURLINFO_COOKIELIST, InfoKind::StringList},
    /* 28 */ {"ftpentrypath", CURLINFO_FTP_ENTRY_PATH, InfoKind::String},
    /* 29 */ {"redirecturl", CURLINFO_REDIRECT_URL, InfoKind::String},
    /* 30 */ {"primaryip", CURLINFO_PRIMARY_IP, InfoKind::String},
    /* 31 */ {"appconnecttime", CURLINFO_APPCONNECT_TIME, InfoKind::Double},
    /* 32 */ {"certinfo", CURLINFO_CERTINFO, InfoKind::CertInfo},
    /* 33 */ {"conditionunmet", CURLINFO_CONDITION_UNMET, InfoKind::Integer},
    /* 34 */ {"primaryport", CURLINFO_PRIMARY_PORT, InfoKind::Integer},
    /* 35 */ {"localip", CURLINFO_LOCAL_IP, InfoKind::String},
    /* 36 */ {"localport", CURLINFO_LOCAL_PORT, InfoKind::Integer},
};

// The other items of libcurl, named by libcurl's name in lower case without underscores. libcurl
// lists no information items at run time: this table is compiled in, each item with the libcurl
// version that brought it, and only those of the running libcurl are offered. The type comes from
// libcurl's type bits. Pointers to libcurl's own structures (CURLINFO_PRIVATE, CURLINFO_TLS_*) are
// left out; the certificate chain is offered whole as certchain.
struct LibInfoRow {
    const char *name;
    CURLINFO info;
    unsigned int since;          // LIBCURL_VERSION_NUM of the first libcurl with the item
};

// LIBINFO(SIZE_UPLOAD_T, 0x073700) gives {"SIZE_UPLOAD_T", CURLINFO_SIZE_UPLOAD_T, 0x073700}, that
// is 7.55.0. The quoted name later goes through curlSquashedName and becomes the word
// "sizeuploadt".
#define LIBINFO(name, since) {#name, CURLINFO_##name, since}
// Two checks work together. The #if blocks keep out names that the headers at compile time do not
// define; the since field keeps out items that the libcurl loaded at run time is too old to know.
// A row for a newer item needs both.
constexpr LibInfoRow libInfoRows[] = {
    LIBINFO(SIZE_UPLOAD_T, 0x073700), LIBINFO(SIZE_DOWNLOAD_T, 0x073700),
    LIBINFO(SPEED_DOWNLOAD_T, 0x073700), LIBINFO(SPEED_UPLOAD_T, 0x073700),
    LIBINFO(FILETIME_T, 0x073b00), LIBINFO(CONTENT_LENGTH_DOWNLOAD_T, 0x073700),
    LIBINFO(CONTENT_LENGTH_UPLOAD_T, 0x073700), LIBINFO(LASTSOCKET, 0x070f02),
    LIBINFO(RTSP_SESSION_ID, 0x071400), LIBINFO(RTSP_CLIENT_CSEQ, 0x071400),
    LIBINFO(RTSP_SERVER_CSEQ, 0x071400), LIBINFO(RTSP_CSEQ_RECV, 0x071400),
    LIBINFO(ACTIVESOCKET, 0x072d00), LIBINFO(HTTP_VERSION, 0x073200),
    LIBINFO(PROXY_SSL_VERIFYRESULT, 0x073400), LIBINFO(PROTOCOL, 0x073400),
    LIBINFO(SCHEME, 0x073400), LIBINFO(TOTAL_TIME_T, 0x073d00),
    LIBINFO(NAMELOOKUP_TIME_T, 0x073d00), LIBINFO(CONNECT_TIME_T, 0x073d00),
    LIBINFO(PRETRANSFER_TIME_T, 0x073d00), LIBINFO(STARTTRANSFER_TIME_T, 0x073d00),
    LIBINFO(REDIRECT_TIME_T, 0x073d00), LIBINFO(APPCONNECT_TIME_T, 0x073d00),
    LIBINFO(RETRY_AFTER, 0x074200), LIBINFO(EFFECTIVE_METHOD, 0x074800),
    LIBINFO(PROXY_ERROR, 0x074900), LIBINFO(REFERER, 0x074c00),
    LIBINFO(CAINFO, 0x075400), LIBINFO(CAPATH, 0x075400),
#if LIBCURL_VERSION_NUM >= 0x080200
    LIBINFO(XFER_ID, 0x080200), LIBINFO(CONN_ID, 0x080200),
#endif
#if LIBCURL_VERSION_NUM >= 0x080600
    LIBINFO(QUEUE_TIME_T, 0x080600),
#endif
#if LIBCURL_VERSION_NUM >= 0x080700
    LIBINFO(USED_PROXY, 0x080700),
#endif
#if LIBCURL_VERSION_NUM >= 0x080a00
    LIBINFO(POSTTRANSFER_TIME_T, 0x080a00),
#endif
#if LIBCURL_VERSION_NUM >= 0x080b00
    LIBINFO(EARLYDATA_SENT_T, 0x080b00),
#endif
#if LIBCURL_VERSION_NUM >= 0x080c00
    LIBINFO(HTTPAUTH_USED, 0x080c00), LIBINFO(PROXYAUTH_USED, 0x080c00),
#endif
};
#undef LIBINFO

// The mask strips the item's number and leaves its type bits. The default case takes the
// curl_off_t items, so TOTAL_TIME_T becomes Wide. libcurl gives plain pointers the same type bits
// as string lists, so a pointer item put into libInfoRows would come out as StringList and be
// walked and freed as one.
InfoKind kindOfType(CURLINFO info) {
    switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING: return InfoKind::String;
    case CURLINFO_LONG: return InfoKind::Integer;
    case CURLINFO_DOUBLE: return InfoKind::Double;
    case CURLINFO_SLIST: return InfoKind::StringList;
    case CURLINFO_SOCKET: return InfoKind::Socket;
    default: return InfoKind::Wide;
    }
}

// Every item that getinfo takes: the 37 of infoRows in their order, then the running libcurl's.
struct InfoCatalogue {
    // rows[i], words[i] and table[i] describe the same item, so whatever is added to one must be
    // added to the others at the same position.
    std::vector<InfoRow> rows;
    std::vector<std::string> words;
    // Points into the strings of words and ends with a null; it is valid only while words stays
    // unchanged.
    std::vector<const char *> table;
};

InfoCatalogue buildInfoCatalogue() {
    InfoCatalogue c;
    for (const InfoRow &row : infoRows) {
        c.rows.push_back(row);
        c.words.push_back(row.word);
    }
    // The version of the library in use, which can differ from LIBCURL_VERSION_NUM of the headers.
    const unsigned int running = curl_version_info(CURLVERSION_NOW)->version_num;
    for (const LibInfoRow &row : libInfoRows) {
        if (row.since <= running) {
            c.words.push_back(curlSquashedName(row.name));
            c.rows.push_back({nullptr, row.info, kindOfType(row.info)});
        }
    }
    // certchain comes last and reads the same CURLINFO_CERTINFO as the certinfo row, but gives the
    // certificates' fields instead of their number.
    c.words.push_back("certchain");
    c.rows.push_back({nullptr, CURLINFO_CERTINFO, InfoKind::CertChain});
    // The pointers are taken only once every word is in place: a push_back that makes the vector
    // grow moves the strings, and a short string keeps its text inside the object, so an earlier
    // c_str() would dangle.
    for (const std::string &word : c.words) {
        c.table.push_back(word.c_str());
    }
    // Ends the table for lookups that run to a null; it makes table one longer than rows, and this
    // last position has no row.
    c.table.push_back(nullptr);
    // Returning the local moves the vectors or builds them in place, so the strings stay where
    // table points. A copy of the catalogue would have a table that still points into the strings
    // of the original.
    return c;
}

const InfoCatalogue &infoCatalogue() {
    // Built on the first call and kept until the process ends, so the word table keeps one
    // address. That matters to Tcl, whose index lookups remember the table's address inside the
    // word's object.
    static const InfoCatalogue built = buildInfoCatalogue();
    return built;
}

// The word for the value's type that curlInfoItemList reports. Socket shares "integer" and
// CountAsDouble shares "double", because a script sees no difference between them.
const char *kindWord(InfoKind kind) {
    switch (kind) {
    case InfoKind::String: return "string";
    case InfoKind::Integer: case InfoKind::Socket: return "integer";
    case InfoKind::Double:
    case InfoKind::CountAsDouble: return "double";
    case InfoKind::AuthMethods: return "methods";
    case InfoKind::StringList: return "list";
    case InfoKind::CertInfo: return "count";
    case InfoKind::Wide: return "wideinteger";
    case InfoKind::CertChain: return "certificates";
    }
    return "";
}

// One element per certificate: the list of its "name: value" texts split into name and value.
Tcl_Obj *certChainValue(const struct curl_certinfo *certinfo) {
    Tcl_Obj *chain = Tcl_NewListObj(0, nullptr);
    // A null certinfo skips the loop and gives an empty list.
    for (int i = 0; certinfo && i < certinfo->num_of_certs; i++) {
        Tcl_Obj *fields = Tcl_NewListObj(0, nullptr);
        for (struct curl_slist *node = certinfo->certinfo[i]; node; node = node->next) {
            const char *colon = strchr(node->data, ':');
            // Splits at the first colon only: "Subject:CN = a:b" gives the name "Subject" and the
            // value "CN = a:b". A text without a colon becomes a name with an empty value, so the
            // list keeps its name and value pairs even in length.
            size_t nameLength = colon ? static_cast<size_t>(colon - node->data) : strlen(node->data);
            Tcl_ListObjAppendElement(nullptr, fields,
                                     Tcl_NewStringObj(node->data, static_cast<int>(nameLength)));
            Tcl_ListObjAppendElement(nullptr, fields, Tcl_NewStringObj(colon ? colon + 1 : "", -1));
        }
        Tcl_ListObjAppendElement(nullptr, chain, fields);
    }
    return chain;
}

// The method words of httpauthavail and proxyauthavail; NTLM is in capitals here.
struct MethodWord {
    long bit;
    const char *word;
};
// The order here is the order of the words in the result: a mask of CURLAUTH_NTLM and
// CURLAUTH_BASIC gives "basic NTLM". Bits without a row are dropped silently.
constexpr MethodWord methodWords[] = {
    {CURLAUTH_BASIC, "basic"}, {CURLAUTH_DIGEST, "digest"},
    {CURLAUTH_GSSNEGOTIATE, "gssnegotiate"}, {CURLAUTH_NTLM, "NTLM"}};

// Copies the texts into a Tcl list and takes over the libcurl list, which the caller must not use
// afterwards. A null list gives an empty result.
Tcl_Obj *stringListValue(struct curl_slist *list) {
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (struct curl_slist *node = list; node; node = node->next) {
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(node->data, -1));
    }
    // libcurl leaves it to the caller to free the lists it returns for cookies and engines;
    // without this each such query would leak one.
    curl_slist_free_all(list);
    return result;
}

}  // namespace

const char *const getInfoTable[] = {
    "effectiveurl", "httpcode", "responsecode", "filetime", "totaltime", "namelookuptime",
    "connecttime", "pretransfertime", "sizeupload", "sizedownload", "speeddownload", "speedupload",
    "headersize", "requestsize", "sslverifyresult", "contentlengthdownload", "contentlengthupload",
    "starttransfertime", "contenttype", "redirecttime", "redirectcount", "httpauthavail",
    "proxyauthavail", "oserrno", "numconnects", "sslengines", "httpconnectcode", "cookielist",
    "ftpentrypath", "redirecturl", "primaryip", "appconnecttime", "certinfo", "conditionunmet",
    "primaryport", "localip", "localport", nullptr};
// The minus one leaves out the closing null: 38 entries against 37 rows. Only the counts are
// compared, so the words and their order have to be kept equal by hand.
static_assert(sizeof infoRows / sizeof infoRows[0] == sizeof getInfoTable / sizeof getInfoTable[0] - 1,
              "one row per getinfo item");

// A word's position in this table is the tableIndex that curlGetInfo expects.
const char *const *curlGetInfoWords() {
    return infoCatalogue().table.data();
}

Tcl_Obj *curlInfoItemList() {
    const InfoCatalogue &c = infoCatalogue();
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (size_t i = 0; i < c.rows.size(); i++) {
        // Taken from words rather than from the row, whose own word is null for the items after
        // infoRows.
        Tcl_Obj *pair[] = {Tcl_NewStringObj(c.words[i].c_str(), -1),
                           Tcl_NewStringObj(kindWord(c.rows[i].kind), -1)};
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewListObj(2, pair));
    }
    return result;
}

// Returns 0 with the value as the interpreter's result, or libcurl's error code with the result
// left untouched, so the caller has to report the failure. The index is not checked: it must be a
// position of curlGetInfoWords before the closing null.
int curlGetInfo(Tcl_Interp *interp, CURL *curlHandle, int tableIndex) {
    const InfoRow &row = infoCatalogue().rows[tableIndex];
    CURLcode code = CURLE_OK;
    Tcl_Obj *result = nullptr;
    switch (row.kind) {
    case InfoKind::String: {
        // The text belongs to libcurl and is copied into the Tcl object. A null, such as the
        // content type when the server sent none, becomes an empty string.
        char *text = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &text);
        if (code == CURLE_OK) {
            result = Tcl_NewStringObj(text ? text : "", -1);
        }
        break;
    }
    case InfoKind::Integer: {
        // curl_easy_getinfo takes a bare variadic pointer and writes as many bytes as the item's
        // type says. This has to be a long, which is 32 bits on Windows and 64 on most other
        // systems; an int or a curl_off_t would not match.
        long number = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &number);
        if (code == CURLE_OK) {
            result = Tcl_NewLongObj(number);
        }
        break;
    }
    case InfoKind::Double: {
        double number = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &number);
        if (code == CURLE_OK) {
            result = Tcl_NewDoubleObj(number);
        }
        break;
    }
    case InfoKind::CountAsDouble: {
        // Read as a 64-bit integer and converted only afterwards; a double holds such counts
        // exactly up to 2 to the power of 53.
        curl_off_t count = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &count);
        if (code == CURLE_OK) {
            result = Tcl_NewDoubleObj(static_cast<double>(count));
        }
        break;
    }
    case InfoKind::AuthMethods: {
        long mask = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &mask);
        if (code == CURLE_OK) {
            result = Tcl_NewListObj(0, nullptr);
            for (const MethodWord &method : methodWords) {
                if (mask & method.bit) {
                    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(method.word, -1));
                }
            }
        }
        break;
    }
    case InfoKind::StringList: {
        // Handed to stringListValue, which frees it; after a failure there is no list to free.
        struct curl_slist *list = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &list);
        if (code == CURLE_OK) {
            result = stringListValue(list);
        }
        break;
    }
    case InfoKind::Wide: {
        curl_off_t number = 0;
        code = curl_easy_getinfo(curlHandle, row.info, &number);
        if (code == CURLE_OK) {
            result = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(number));
        }
        break;
    }
    case InfoKind::Socket: {
        curl_socket_t socket = CURL_SOCKET_BAD;
        code = curl_easy_getinfo(curlHandle, row.info, &socket);
        if (code == CURLE_OK) {
            // A Windows SOCKET is a 64-bit handle; CURL_SOCKET_BAD is -1 on every system.
            result = Tcl_NewWideIntObj(socket == CURL_SOCKET_BAD ? -1 : static_cast<Tcl_WideInt>(socket));
        }
        break;
    }
    case InfoKind::CertChain: {
        // Unlike the string lists, this structure stays libcurl's own and must not be freed here.
        struct curl_certinfo *certinfo = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &certinfo);
        if (code == CURLE_OK) {
            result = certChainValue(certinfo);
        }
        break;
    }
    case InfoKind::CertInfo: {
        struct curl_certinfo *certinfo = nullptr;
        code = curl_easy_getinfo(curlHandle, row.info, &certinfo);
        if (code == CURLE_OK) {
            result = Tcl_NewListObj(0, nullptr);
            // The count is given as a list of one element, and as 0 when libcurl has no
            // certificate data.
            Tcl_ListObjAppendElement(nullptr, result,
                                     Tcl_ObjPrintf("%d", certinfo ? certinfo->num_of_certs : 0));
        }
        break;
    }
    }
    // result is still null after a failure, so this return has to come before Tcl_SetObjResult.
    if (code != CURLE_OK) {
        return code;
    }
    Tcl_SetObjResult(interp, result);
    return 0;
}
