/* The smallest correct kx host in C: one thread per CPU, each with its own
 * buffer, all stopped by one shared flag after a few seconds.
 *   c_host [seconds]                                                      */
#include <kx.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <windows.h>
typedef HANDLE thread_t;
static unsigned cpu_count(void) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors;
}
static void sleep_seconds(unsigned s) { Sleep(s * 1000u); }
#else
#  include <pthread.h>
#  include <unistd.h>
typedef pthread_t thread_t;
static unsigned cpu_count(void) { return (unsigned)sysconf(_SC_NPROCESSORS_ONLN); }
static void sleep_seconds(unsigned s) { sleep(s); }
#endif

#define BUFFER_BYTES (64u << 20) /* per memory-run thread */

struct worker {
  KX_RunFn run;
  const char* name;
  void* buffer;
  uint64_t size;
  const volatile int32_t* stop;
  KX_RunStatus status;
};

#ifdef _WIN32
static DWORD WINAPI work(LPVOID arg) {
#else
static void* work(void* arg) {
#endif
  struct worker* w = arg;
  w->status = w->run(w->buffer, w->size, 0 /* mixed pattern */, 0 /* until stopped */, w->stop);
  return 0;
}

/* Starts a thread running work(w); 0 on success. */
static int start(thread_t* t, struct worker* w) {
#ifdef _WIN32
  *t = CreateThread(NULL, 0, work, w, 0, NULL);
  return *t == NULL;
#else
  return pthread_create(t, NULL, work, w);
#endif
}

static void join(thread_t t) {
#ifdef _WIN32
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
#else
  pthread_join(t, NULL);
#endif
}

int main(int argc, char** argv) {
  const unsigned seconds = argc > 1 ? (unsigned)atoi(argv[1]) : 2;
  const unsigned n = cpu_count() ? cpu_count() : 1;
  const uint64_t caps = KX_QueryAllCapabilities();

  /* The widest vector run this machine supports. */
  KX_RunFn vector_run = KX_Run_SSE2;
  const char* vector_name = "SSE2";
  if (caps & KX_CAP_AVX512)
    vector_run = KX_Run_AVX512, vector_name = "AVX512";
  else if (caps & KX_CAP_AVX2)
    vector_run = KX_Run_AVX2, vector_name = "AVX2";
  else if (caps & KX_CAP_AVX)
    vector_run = KX_Run_AVX, vector_name = "AVX";

  volatile int32_t stop = 0;
  struct worker* workers = calloc(n, sizeof *workers);
  thread_t* threads = calloc(n, sizeof *threads);
  int failed = !workers || !threads;

  /* Every buffer first, so a shortage stops the host before any run starts. */
  for (unsigned i = 0; i < n && !failed; ++i) {
    struct worker* w = &workers[i];
    const int memory = i % 2 == 0; /* alternate memory and vector runs */
    w->run = memory ? KX_Run_Generic : vector_run;
    w->name = memory ? "Generic" : vector_name;
    w->size = memory ? BUFFER_BYTES : 64;
    w->buffer = KX_AllocBuffer(w->size);
    w->stop = &stop;
    if (!w->buffer) {
      fprintf(stderr, "cpu %u: no memory for a %" PRIu64 "-byte buffer\n", i, w->size);
      failed = 1;
    }
  }

  unsigned started = 0;
  for (; started < n && !failed; ++started)
    if (start(&threads[started], &workers[started]) != 0) {
      fprintf(stderr, "cpu %u: the thread could not start\n", started);
      failed = 1;
      break;
    }

  if (!failed) sleep_seconds(seconds);
  __atomic_store_n(&stop, 1, __ATOMIC_RELAXED); /* every run returns shortly */

  for (unsigned i = 0; i < started; ++i) {
    join(threads[i]);
    struct worker* w = &workers[i];
    uint64_t word;
    float f;
    memcpy(&word, w->buffer, 8);
    memcpy(&f, w->buffer, 4);
    if (w->run == KX_Run_Generic)
      printf("thread %2u %-7s status %d result 0x%016" PRIx64 "\n", i, w->name, (int)w->status, word);
    else
      printf("thread %2u %-7s status %d result %.9g\n", i, w->name, (int)w->status, (double)f);
    failed |= w->status != KX_Ok;
  }
  for (unsigned i = 0; workers && i < n; ++i) KX_FreeBuffer(workers[i].buffer); /* NULL is allowed */
  free(workers);
  free(threads);
  return failed;
}
