/* Counts a process's heap allocations for the benchmark, loaded with LD_PRELOAD: every malloc,
 * calloc, realloc, memalign, posix_memalign, aligned_alloc, valloc and pvalloc call (operator new
 * included, which calls malloc) is counted and then handed to the C library's own allocator.
 *
 * The counts live in the file named by QOV_ALLOC_COUNTS, mapped shared, so that another process
 * reads them while this one runs: SLOTS slots of 64 bytes, each two little-endian 64-bit counts
 * (calls, bytes asked for). Each thread writes only its own slot (its own cache line, no atomic
 * read-modify-write), so counting costs a few nanoseconds a call; threads beyond SLOTS - 1 share
 * the last slot with atomic adds. The reader adds the slots up. Without QOV_ALLOC_COUNTS, or
 * before the file is mapped, nothing is counted.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

enum { SLOTS = 64 };

struct slot {
  uint64_t calls;
  uint64_t bytes;
  uint8_t pad[48];
};

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void __libc_free(void* p);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static struct slot* slots;
static unsigned next_slot;
static __thread int my_slot __attribute__((tls_model("initial-exec"))) = -1;

__attribute__((constructor)) static void map_counts(void) {
  const char* path = getenv("QOV_ALLOC_COUNTS");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, SLOTS * sizeof(struct slot)) == 0) {
    void* p = mmap(NULL, SLOTS * sizeof(struct slot), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) __atomic_store_n(&slots, (struct slot*)p, __ATOMIC_RELEASE);
  }
  close(fd);
}

static void count(size_t size) {
  struct slot* all = __atomic_load_n(&slots, __ATOMIC_ACQUIRE);
  if (!all) return;
  if (my_slot < 0) {
    unsigned i = __atomic_fetch_add(&next_slot, 1, __ATOMIC_RELAXED);
    my_slot = i < SLOTS ? (int)i : SLOTS - 1;
  }
  struct slot* s = &all[my_slot];
  if (my_slot == SLOTS - 1) {
    __atomic_fetch_add(&s->calls, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&s->bytes, size, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&s->calls, s->calls + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&s->bytes, s->bytes + size, __ATOMIC_RELAXED);
  }
}

void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  count(size);
  return __libc_realloc(p, size);
}

void free(void* p) {
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  count(size);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count(size);
  return __libc_pvalloc(size);
}
