// Fault injection for the kxstress tests, loaded with LD_PRELOAD: makes
// chosen calls fail the way a starved or broken system does.
//
// KXSTRESS_FAULTS holds rules separated by ';', each a call name and
// options separated by ',':
//   pthread_create,after=N,errno=EAGAIN     the first N calls succeed
//   pthread_create,after=N,times=1          only one call fails (default: every later one)
//   mmap,min=BYTES,after=N,errno=ENOMEM     only maps of at least BYTES count
//   sched_setaffinity,errno=EINVAL          also pthread_setaffinity_np
//   hwloc_topology_init,errno=ENOMEM        and the same for hwloc_topology_load
//   write,errno=ENOSPC | write,short         short: at most half of each write
//   write,partial,errno=ENOSPC              half of the first write, then errors
//   fsync,errno=EIO | close,errno=EIO | rename,errno=EIO
// A rule with delay=MS does not fail its call but holds it that long first
// (after the first `after` calls), to widen a moment for the signal tests.
// write, fsync and close apply to files opened with a path containing
// KXSTRESS_FAULT_PATH, rename to either of its paths containing it. Every
// injected failure is counted on stderr as "fault-shim: <call>" so a test
// can tell that the fault was reached.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum Call { kPthreadCreate, kMmap, kAffinity, kHwlocInit, kHwlocLoad, kWrite, kFsync, kClose, kRename, kCalls };
static const char* const kNames[kCalls] = {
    "pthread_create", "mmap",  "sched_setaffinity", "hwloc_topology_init", "hwloc_topology_load", "write", "fsync",
    "close",          "rename"};

struct Rule {
  int active;
  long after;       // calls that succeed first
  long times;       // calls that fail then (0: all)
  long min;         // mmap: smallest length that counts
  int error;        // errno to fail with
  int short_writes; // write: write half instead of failing
  int partial;      // write: the first strike writes half, the next ones fail
  atomic_long struck;
  long delay_ms; // hold the call instead of failing it
  atomic_long seen;
};

static struct Rule rules[kCalls];
static const char* fault_path;
static atomic_bool tracked[4096]; // file descriptors opened on fault_path

static int errno_of(const char* name) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}, {"EPERM", EPERM},
               {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EXDEV", EXDEV}};
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(known[i].name, name) == 0) return known[i].value;
  return atoi(name);
}

// Read once the environment is in place: a sanitizer runtime makes calls
// before that, which pass untouched.
__attribute__((constructor)) static void parse(void) {
  fault_path = getenv("KXSTRESS_FAULT_PATH");
  const char* wanted = getenv("KXSTRESS_FAULTS");
  if (wanted == NULL) return;
  char* copy = strdup(wanted);
  char* save_rule = NULL;
  for (char* r = strtok_r(copy, ";", &save_rule); r != NULL; r = strtok_r(NULL, ";", &save_rule)) {
    char* save_opt = NULL;
    const char* name = strtok_r(r, ",", &save_opt);
    int call = -1;
    for (int c = 0; c < kCalls && name != NULL; ++c)
      if (strcmp(name, kNames[c]) == 0) call = c;
    if (call < 0) {
      fprintf(stderr, "fault-shim: unknown call '%s'\n", name ? name : "");
      abort();
    }
    struct Rule* rule = &rules[call];
    rule->active = 1;
    rule->error = EIO;
    for (char* o = strtok_r(NULL, ",", &save_opt); o != NULL; o = strtok_r(NULL, ",", &save_opt)) {
      if (strncmp(o, "after=", 6) == 0)
        rule->after = atol(o + 6);
      else if (strncmp(o, "times=", 6) == 0)
        rule->times = atol(o + 6);
      else if (strncmp(o, "min=", 4) == 0)
        rule->min = atol(o + 4);
      else if (strncmp(o, "errno=", 6) == 0)
        rule->error = errno_of(o + 6);
      else if (strcmp(o, "short") == 0)
        rule->short_writes = 1;
      else if (strcmp(o, "partial") == 0)
        rule->partial = 1;
      else if (strncmp(o, "delay=", 6) == 0)
        rule->delay_ms = atol(o + 6);
    }
  }
  free(copy);
}

static void say(enum Call c) {
  char line[64];
  const int n = snprintf(line, sizeof line, "fault-shim: %s\n", kNames[c]);
  if (n > 0) (void)!write(2, line, (size_t)n);
}

// True when this call is to fail (counting it against `after`).
static int strikes(enum Call c) {
  struct Rule* r = &rules[c];
  if (!r->active) return 0;
  const long seen = atomic_fetch_add(&r->seen, 1);
  if (seen < r->after || (r->times > 0 && seen >= r->after + r->times)) return 0;
  if (r->delay_ms > 0) { // announce, hold, then let the call through
    say(c);
    const struct timespec hold = {r->delay_ms / 1000, r->delay_ms % 1000 * 1000000};
    nanosleep(&hold, NULL);
    return 0;
  }
  return 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static int on_path(const char* path) { return fault_path != NULL && path != NULL && strstr(path, fault_path) != NULL; }

static int is_tracked(int fd) { return fd >= 0 && fd < 4096 && atomic_load(&tracked[fd]); }

static int track(int fd, const char* path) {
  if (fd >= 0 && fd < 4096) atomic_store(&tracked[fd], on_path(path));
  return fd;
}

// Threads, memory, pinning, topology.

int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (strikes(kPthreadCreate)) {
    say(kPthreadCreate);
    return rules[kPthreadCreate].error;
  }
  return REAL("pthread_create", int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))(t, a, f, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (rules[kMmap].active && (long)length >= rules[kMmap].min && strikes(kMmap)) {
    say(kMmap);
    errno = rules[kMmap].error;
    return MAP_FAILED;
  }
  return REAL("mmap", void* (*)(void*, size_t, int, int, int, off_t))(addr, length, prot, flags, fd, offset);
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  if (strikes(kAffinity)) {
    say(kAffinity);
    errno = rules[kAffinity].error;
    return -1;
  }
  return REAL("sched_setaffinity", int (*)(pid_t, size_t, const cpu_set_t*))(pid, size, set);
}

int pthread_setaffinity_np(pthread_t t, size_t size, const cpu_set_t* set) {
  if (strikes(kAffinity)) {
    say(kAffinity);
    return rules[kAffinity].error;
  }
  return REAL("pthread_setaffinity_np", int (*)(pthread_t, size_t, const cpu_set_t*))(t, size, set);
}

// hwloc's types stay opaque here: only the return value matters.
int hwloc_topology_init(void** topology) {
  if (strikes(kHwlocInit)) {
    say(kHwlocInit);
    errno = rules[kHwlocInit].error;
    return -1;
  }
  return REAL("hwloc_topology_init", int (*)(void**))(topology);
}

int hwloc_topology_load(void* topology) {
  if (strikes(kHwlocLoad)) {
    say(kHwlocLoad);
    errno = rules[kHwlocLoad].error;
    return -1;
  }
  return REAL("hwloc_topology_load", int (*)(void*))(topology);
}

// Files: which descriptors are the report's.

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return track(REAL("open", int (*)(const char*, int, ...))(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return track(REAL("open64", int (*)(const char*, int, ...))(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return track(REAL("openat", int (*)(int, const char*, int, ...))(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return track(REAL("openat64", int (*)(int, const char*, int, ...))(dir, path, flags, mode), path);
}

int creat(const char* path, mode_t mode) {
  return track(REAL("creat", int (*)(const char*, mode_t))(path, mode), path);
}

int mkstemp(char* templ) { return track(REAL("mkstemp", int (*)(char*))(templ), templ); }

int mkostemp(char* templ, int flags) { return track(REAL("mkostemp", int (*)(char*, int))(templ, flags), templ); }

FILE* fopen(const char* path, const char* mode) {
  FILE* f = REAL("fopen", FILE * (*)(const char*, const char*))(path, mode);
  if (f != NULL) track(fileno(f), path);
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  FILE* f = REAL("fopen64", FILE * (*)(const char*, const char*))(path, mode);
  if (f != NULL) track(fileno(f), path);
  return f;
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t (*real)(int, const void*, size_t) = REAL("write", ssize_t(*)(int, const void*, size_t));
  if (is_tracked(fd) && strikes(kWrite)) {
    say(kWrite);
    const int first = atomic_fetch_add(&rules[kWrite].struck, 1) == 0;
    if (rules[kWrite].short_writes || (rules[kWrite].partial && first)) return real(fd, buf, n > 1 ? n / 2 : n);
    errno = rules[kWrite].error;
    return -1;
  }
  return real(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  ssize_t (*real)(int, const struct iovec*, int) = REAL("writev", ssize_t(*)(int, const struct iovec*, int));
  if (is_tracked(fd) && count > 0 && strikes(kWrite)) {
    say(kWrite);
    if (rules[kWrite].short_writes) return write(fd, iov[0].iov_base, iov[0].iov_len); // one half of the first part
    errno = rules[kWrite].error;
    return -1;
  }
  return real(fd, iov, count);
}

int fsync(int fd) {
  if (is_tracked(fd) && strikes(kFsync)) {
    say(kFsync);
    errno = rules[kFsync].error;
    return -1;
  }
  return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  if (is_tracked(fd) && strikes(kFsync)) {
    say(kFsync);
    errno = rules[kFsync].error;
    return -1;
  }
  return REAL("fdatasync", int (*)(int))(fd);
}

int close(int fd) {
  const int hit = is_tracked(fd) && strikes(kClose);
  if (fd >= 0 && fd < 4096) atomic_store(&tracked[fd], 0);
  const int r = REAL("close", int (*)(int))(fd); // closed either way, as the kernel does
  if (hit) {
    say(kClose);
    errno = rules[kClose].error;
    return -1;
  }
  return r;
}

int rename(const char* from, const char* to) {
  if ((on_path(from) || on_path(to)) && strikes(kRename)) {
    say(kRename);
    errno = rules[kRename].error;
    return -1;
  }
  return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int fd_from, const char* from, int fd_to, const char* to) {
  if ((on_path(from) || on_path(to)) && strikes(kRename)) {
    say(kRename);
    errno = rules[kRename].error;
    return -1;
  }
  return REAL("renameat", int (*)(int, const char*, int, const char*))(fd_from, from, fd_to, to);
}
