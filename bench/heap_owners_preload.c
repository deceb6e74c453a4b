/* Preloaded beside the sanitizer runtime into a sanitizer build of a program (not linked into any):
 * whenever the file named by HEAP_OWNERS_TRIGGER appears, it is removed and the leak checker reports
 * the live heap. With the checker's roots switched off (LSAN_OPTIONS use_globals=0:use_stacks=0:
 * use_registers=0:use_tls=0) every live block counts as leaked, so the report is the whole heap by
 * allocating call path; bench/heap_owners.py sums two such reports into owners.
 *
 *   gcc -shared -fPIC -O2 -o /tmp/heap_owners_preload.so bench/heap_owners_preload.c -lpthread
 *   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libasan.so.8:/tmp/heap_owners_preload.so program ...
 */
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

static void* Watch(void* trigger) {
  for (;;) {
    if (unlink((const char*)trigger) == 0 && __lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
    usleep(200 * 1000);
  }
  return NULL;
}

__attribute__((constructor)) static void Start(void) {
  const char* trigger = getenv("HEAP_OWNERS_TRIGGER");
  pthread_t thread;
  if (trigger && *trigger && pthread_create(&thread, NULL, Watch, (void*)trigger) == 0) pthread_detach(thread);
}
