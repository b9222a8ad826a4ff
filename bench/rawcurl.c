/* rawcurl.c -- the same work as the Tcl benchmark scripts, done with libcurl directly.
 *
 * This is the practical limit for any binding: no interpreter, no per-delivery objects.
 *
 *   rawcurl WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE
 *
 * Workloads:
 *   body     one GET into memory (geometric growth)        SIZE = expected length
 *   file     one GET into OUTFILE (libcurl's own fwrite)
 *   writecb  one GET through a write callback that does nothing but count
 *   seq      COUNT GETs on one reused handle, each body into memory
 *   fresh    COUNT GETs, a new handle for every request
 *   multi    COUNT GETs, PARALLEL at a time, a handle re-added as soon as it finishes
 *   batch    COUNT GETs in batches of PARALLEL (add all, run to zero, remove all)
 *   timer    COUNT slow GETs at once while a 5 ms tick measures its own lateness
 *   scale    COUNT paced GETs at once on curl_multi_socket_action and epoll (the event loop that a
 *            binding can at best be), while a 10 ms tick measures its own lateness
 *   startup  create one easy handle and exit
 *   init     create COUNT easy handles, all kept until the end (the loop times the creation)
 *   callcost URL (a file:// URL of SIZE bytes, read BUFSIZE bytes a call) transferred COUNT times
 *            each way: into OUTFILE, through a write callback, into OUTFILE with a progress
 *            callback; prints the cost of one call of each callback (the transfer with it minus
 *            the one without, per call, median of the COUNT repeats)
 *
 * Prints "loop SECONDS" (the time of the work itself, without process start-up) and, for timer,
 * the lateness figures. Any failed transfer or wrong length ends the program with status 1.
 */

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/epoll.h>

struct body {
    char *data;
    size_t len;
    size_t cap;
};

static size_t bufsize;
static size_t expected;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char *what) {
    fprintf(stderr, "rawcurl: %s\n", what);
    exit(1);
}

static size_t collect(char *ptr, size_t size, size_t nmemb, void *userdata) {
    struct body *b = userdata;
    size_t n = size * nmemb;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 16384;
        while (cap < b->len + n) {
            cap *= 2;
        }
        char *p = realloc(b->data, cap);
        if (p == NULL) {
            return 0;
        }
        b->data = p;
        b->cap = cap;
    }
    memcpy(b->data + b->len, ptr, n);
    b->len += n;
    return n;
}

/* The callbacks of the call-cost row count their calls, as the script procedures do. */
static size_t counted_calls;

static size_t count_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    (void)ptr;
    (void)userdata;
    counted_calls++;
    return size * nmemb;
}

static int count_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
    (void)clientp;
    (void)dltotal;
    (void)dlnow;
    (void)ultotal;
    (void)ulnow;
    counted_calls++;
    return 0;
}

static size_t discard(char *ptr, size_t size, size_t nmemb, void *userdata) {
    (void)ptr;
    *(size_t *)userdata += size * nmemb;
    return size * nmemb;
}

static CURL *handle(const char *url) {
    CURL *c = curl_easy_init();
    if (c == NULL) {
        die("curl_easy_init failed");
    }
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, (long)bufsize);
    return c;
}

static void check(CURL *c, CURLcode code, size_t got) {
    long status = 0;
    if (code != CURLE_OK) {
        fprintf(stderr, "rawcurl: transfer failed: %s\n", curl_easy_strerror(code));
        exit(1);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || got != expected) {
        fprintf(stderr, "rawcurl: status %ld, %zu bytes, expected %zu\n", status, got, expected);
        exit(1);
    }
}

static void one_body(const char *url) {
    struct body b = {0};
    CURL *c = handle(url);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
    CURLcode code = curl_easy_perform(c);
    check(c, code, b.len);
    curl_easy_cleanup(c);
    free(b.data);
}

static void one_file(const char *url, const char *out) {
    FILE *f = fopen(out, "wb");
    if (f == NULL) {
        die("cannot open the output file");
    }
    CURL *c = handle(url);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    CURLcode code = curl_easy_perform(c);
    long pos = ftell(f);
    fclose(f);
    check(c, code, (size_t)pos);
    curl_easy_cleanup(c);
}

static void one_writecb(const char *url) {
    size_t seen = 0;
    CURL *c = handle(url);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &seen);
    CURLcode code = curl_easy_perform(c);
    check(c, code, seen);
    curl_easy_cleanup(c);
}

static void sequential(const char *url, long count, int fresh) {
    struct body b = {0};
    CURL *c = NULL;
    for (long i = 0; i < count; i++) {
        if (c == NULL) {
            c = handle(url);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
        }
        b.len = 0;
        CURLcode code = curl_easy_perform(c);
        check(c, code, b.len);
        if (fresh) {
            curl_easy_cleanup(c);
            c = NULL;
        }
    }
    if (c) {
        curl_easy_cleanup(c);
    }
    free(b.data);
}

/* Collects finished transfers; each finished handle is removed and, while requests remain, added
 * again at once (sliding window) unless batch mode waits for the whole batch. */
static void concurrent(const char *url, long count, int parallel, int batch) {
    CURLM *m = curl_multi_init();
    CURL **hs = calloc(parallel, sizeof *hs);
    struct body *bs = calloc(parallel, sizeof *bs);
    long started = 0, done = 0;
    for (int i = 0; i < parallel; i++) {
        hs[i] = handle(url);
        curl_easy_setopt(hs[i], CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(hs[i], CURLOPT_WRITEDATA, &bs[i]);
        curl_easy_setopt(hs[i], CURLOPT_PRIVATE, &bs[i]);
    }
    while (done < count) {
        int inBatch = 0;
        for (int i = 0; i < parallel && started < count; i++) {
            bs[i].len = 0;
            curl_multi_add_handle(m, hs[i]);
            started++;
            inBatch++;
        }
        int running = 1;
        long batchDone = 0;
        while (batchDone < inBatch) {
            curl_multi_perform(m, &running);
            CURLMsg *msg;
            int left;
            while ((msg = curl_multi_info_read(m, &left))) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL *e = msg->easy_handle;
                struct body *b;
                curl_easy_getinfo(e, CURLINFO_PRIVATE, (char **)&b);
                check(e, msg->data.result, b->len);
                curl_multi_remove_handle(m, e);
                done++;
                batchDone++;
                if (!batch && started < count) {
                    b->len = 0;
                    curl_multi_add_handle(m, e);
                    started++;
                    batchDone--;
                }
            }
            if (batchDone < inBatch) {
                curl_multi_wait(m, NULL, 0, 1000, NULL);
            }
        }
    }
    for (int i = 0; i < parallel; i++) {
        curl_easy_cleanup(hs[i]);
        free(bs[i].data);
    }
    free(hs);
    free(bs);
    curl_multi_cleanup(m);
}

static int cmpd(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* The handles of the init row, cleaned up after the loop time is taken. */
static CURL **kept;
static long nkept;

static void init_handles(long count) {
    kept = calloc(count, sizeof *kept);
    for (nkept = 0; nkept < count; nkept++) {
        kept[nkept] = curl_easy_init();
        if (kept[nkept] == NULL) {
            die("curl_easy_init failed");
        }
    }
}

enum call_kind { NO_CALLBACK, WRITE_CALLBACK, PROGRESS_CALLBACK };

/* One transfer of the call-cost row; returns its time, the calls in counted_calls. */
static double call_transfer(const char *url, const char *out, enum call_kind kind) {
    FILE *f = fopen(out, "wb");
    if (f == NULL) {
        die("cannot open the output file");
    }
    CURL *c = handle(url);
    if (kind == WRITE_CALLBACK) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_write);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    }
    if (kind == PROGRESS_CALLBACK) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, count_progress);
    }
    counted_calls = 0;
    double t0 = now();
    CURLcode code = curl_easy_perform(c);
    double t = now() - t0;
    curl_off_t got = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (code != CURLE_OK || (size_t)got != expected) {
        fprintf(stderr, "rawcurl: %s, %ld bytes, expected %zu\n", curl_easy_strerror(code),
                (long)got, expected);
        exit(1);
    }
    curl_easy_cleanup(c);
    fclose(f);
    return t;
}

static double median_of(double *values, long n) {
    qsort(values, n, sizeof *values, cmpd);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static void call_cost(const char *url, const char *out, long repeats) {
    double *write_us = calloc(repeats, sizeof *write_us);
    double *progress_us = calloc(repeats, sizeof *progress_us);
    size_t write_calls = 0, progress_calls = 0;
    for (long i = 0; i < repeats; i++) {
        double base = call_transfer(url, out, NO_CALLBACK);
        double with_write = call_transfer(url, out, WRITE_CALLBACK);
        write_calls = counted_calls;
        double with_progress = call_transfer(url, out, PROGRESS_CALLBACK);
        progress_calls = counted_calls;
        write_us[i] = (with_write - base) / write_calls * 1e6;
        progress_us[i] = (with_progress - base) / progress_calls * 1e6;
    }
    printf("write_call_us %.4f\nprogress_call_us %.4f\nwrite_calls %zu\nprogress_calls %zu\n",
           median_of(write_us, repeats), median_of(progress_us, repeats), write_calls,
           progress_calls);
    free(write_us);
    free(progress_us);
}

/* The event-loop limit: the wait for libcurl's descriptors never runs past the next tick. */
static void timer(const char *url, long count) {
    CURLM *m = curl_multi_init();
    CURL **hs = calloc(count, sizeof *hs);
    struct body *bs = calloc(count, sizeof *bs);
    for (long i = 0; i < count; i++) {
        hs[i] = handle(url);
        curl_easy_setopt(hs[i], CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(hs[i], CURLOPT_WRITEDATA, &bs[i]);
        curl_easy_setopt(hs[i], CURLOPT_PRIVATE, &bs[i]);
        curl_multi_add_handle(m, hs[i]);
    }
    size_t nlate = 0, maxlate = 1024;
    double *late = malloc(maxlate * sizeof *late);
    double due = now() + 0.005;
    int running = 1;
    curl_multi_perform(m, &running);
    while (running) {
        double wait = due - now();
        int ms = wait > 0 ? (int)(wait * 1000 + 0.999) : 0;
        curl_multi_poll(m, NULL, 0, ms, NULL);
        double t = now();
        if (t >= due) {
            if (nlate == maxlate) {
                maxlate *= 2;
                late = realloc(late, maxlate * sizeof *late);
            }
            late[nlate++] = (t - due) * 1000;
            due = t + 0.005;
        }
        curl_multi_perform(m, &running);
    }
    CURLMsg *msg;
    int left;
    while ((msg = curl_multi_info_read(m, &left))) {
        struct body *b;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char **)&b);
        check(msg->easy_handle, msg->data.result, b->len);
    }
    qsort(late, nlate, sizeof *late, cmpd);
    printf("ticks %zu\nlate_median_ms %.3f\nlate_worst_ms %.3f\n", nlate,
           nlate ? late[nlate / 2] : 0.0, nlate ? late[nlate - 1] : 0.0);
    for (long i = 0; i < count; i++) {
        curl_multi_remove_handle(m, hs[i]);
        curl_easy_cleanup(hs[i]);
        free(bs[i].data);
    }
    curl_multi_cleanup(m);
}

/* Lateness samples of a periodic tick, in milliseconds. */
struct ticks {
    double *late;
    size_t n, cap;
    double due, period;
};

static void tick_if_due(struct ticks *t) {
    double now_s = now();
    if (now_s < t->due) {
        return;
    }
    if (t->n == t->cap) {
        t->cap = t->cap ? t->cap * 2 : 1024;
        t->late = realloc(t->late, t->cap * sizeof *t->late);
    }
    t->late[t->n++] = (now_s - t->due) * 1000;
    t->due = now_s + t->period;
}

static void print_ticks(struct ticks *t) {
    qsort(t->late, t->n, sizeof *t->late, cmpd);
    size_t n = t->n;
    printf("ticks %zu\nlate_median_ms %.3f\nlate_p99_ms %.3f\nlate_worst_ms %.3f\n", n,
           n ? t->late[n / 2] : 0.0, n ? t->late[(n * 99) / 100] : 0.0, n ? t->late[n - 1] : 0.0);
}

struct loop {
    int epfd;
    CURLM *m;
    long timeout_ms; /* libcurl's, -1 for none */
    double timeout_at;
};

static int on_socket(CURL *e, curl_socket_t s, int what, void *userp, void *socketp) {
    struct loop *l = userp;
    (void)e;
    struct epoll_event ev = {0};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0);
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(l->epfd, EPOLL_CTL_DEL, s, NULL);
    } else if (socketp) {
        epoll_ctl(l->epfd, EPOLL_CTL_MOD, s, &ev);
    } else {
        epoll_ctl(l->epfd, EPOLL_CTL_ADD, s, &ev);
        curl_multi_assign(l->m, s, l);
    }
    return 0;
}

static int on_timer(CURLM *m, long timeout_ms, void *userp) {
    struct loop *l = userp;
    (void)m;
    l->timeout_ms = timeout_ms;
    l->timeout_at = now() + timeout_ms / 1000.0;
    return 0;
}

static void collect_done(CURLM *m, long *done) {
    CURLMsg *msg;
    int left;
    while ((msg = curl_multi_info_read(m, &left))) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        struct body *b;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char **)&b);
        check(msg->easy_handle, msg->data.result, b->len);
        curl_multi_remove_handle(m, msg->easy_handle);
        curl_easy_cleanup(msg->easy_handle);
        free(b->data);
        b->data = NULL;
        (*done)++;
    }
}

/* CPU time of every thread of the process so far, in seconds (the scheduler's own count). */
static double cpu_now(void) {
    FILE *f = fopen("/proc/self/schedstat", "r");
    unsigned long long ns = 0;
    if (f != NULL) {
        if (fscanf(f, "%llu", &ns) != 1) {
            ns = 0;
        }
        fclose(f);
    }
    return ns / 1e9;
}

static void scale(const char *url, long count) {
    double cpu0 = cpu_now();
    CURLM *m = curl_multi_init();
    struct loop l = {epoll_create1(0), m, -1, 0};
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &l);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, &l);
    struct body *bs = calloc(count, sizeof *bs);
    for (long i = 0; i < count; i++) {
        CURL *c = handle(url);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &bs[i]);
        curl_easy_setopt(c, CURLOPT_PRIVATE, &bs[i]);
        curl_multi_add_handle(m, c);
    }
    struct ticks t = {NULL, 0, 0, now() + 0.010, 0.010};
    long done = 0;
    int running = 0;
    struct epoll_event ready[256];
    while (done < count) {
        double until = t.due;
        if (l.timeout_ms >= 0 && l.timeout_at < until) {
            until = l.timeout_at;
        }
        double wait = until - now();
        int n = epoll_wait(l.epfd, ready, 256, wait > 0 ? (int)(wait * 1000 + 0.999) : 0);
        for (int i = 0; i < n; i++) {
            uint32_t e = ready[i].events;
            int mask = ((e & (EPOLLIN | EPOLLHUP)) ? CURL_CSELECT_IN : 0)
                       | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) | ((e & EPOLLERR) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(m, ready[i].data.fd, mask, &running);
        }
        if (l.timeout_ms >= 0 && now() >= l.timeout_at) {
            l.timeout_ms = -1;
            curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        collect_done(m, &done);
        tick_if_due(&t);
    }
    print_ticks(&t);
    free(bs);
    curl_multi_cleanup(m);
    printf("loop_cpu %.6f\n", cpu_now() - cpu0);
}

int main(int argc, char **argv) {
    if (argc != 8) {
        die("usage: rawcurl WORKLOAD URL COUNT PARALLEL SIZE BUFSIZE OUTFILE");
    }
    const char *work = argv[1], *url = argv[2], *out = argv[7];
    long count = atol(argv[3]);
    int parallel = atoi(argv[4]);
    expected = strtoull(argv[5], NULL, 10);
    bufsize = strtoull(argv[6], NULL, 10);

    if (strcmp(work, "init") == 0) {
        /* libcurl's global set-up runs in the first handle: the row times handles, not that. */
        curl_easy_cleanup(curl_easy_init());
    }
    double t0 = now();
    if (strcmp(work, "body") == 0) {
        one_body(url);
    } else if (strcmp(work, "file") == 0) {
        one_file(url, out);
    } else if (strcmp(work, "writecb") == 0) {
        one_writecb(url);
    } else if (strcmp(work, "seq") == 0) {
        sequential(url, count, 0);
    } else if (strcmp(work, "fresh") == 0) {
        sequential(url, count, 1);
    } else if (strcmp(work, "multi") == 0) {
        concurrent(url, count, parallel, 0);
    } else if (strcmp(work, "batch") == 0) {
        concurrent(url, count, parallel, 1);
    } else if (strcmp(work, "timer") == 0) {
        timer(url, count);
    } else if (strcmp(work, "scale") == 0) {
        scale(url, count);
    } else if (strcmp(work, "init") == 0) {
        init_handles(count);
    } else if (strcmp(work, "callcost") == 0) {
        call_cost(url, out, count);
    } else if (strcmp(work, "startup") == 0) {
        CURL *c = curl_easy_init();
        if (c == NULL) {
            die("curl_easy_init failed");
        }
        curl_easy_cleanup(c);
    } else {
        die("unknown workload");
    }
    printf("loop %.6f\n", now() - t0);
    for (long i = 0; i < nkept; i++) {
        curl_easy_cleanup(kept[i]);
    }
    free(kept);
    return 0;
}
