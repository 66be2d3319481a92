/* Test-only LD_PRELOAD shim: reads from the file named by
 * VARNICK_TEST_FAIL_PATH fail with EIO once VARNICK_TEST_FAIL_AFTER bytes
 * of it have been delivered. Every other file reads normally. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 4096
static long long delivered[MAX_FDS];
static char watched[MAX_FDS];

static void watch(int fd, const char* path) {
  const char* failing = getenv("VARNICK_TEST_FAIL_PATH");
  if (fd >= 0 && fd < MAX_FDS) {
    watched[fd] = failing != NULL && strcmp(path, failing) == 0;
    delivered[fd] = 0;
  }
}

static long long limit(void) {
  const char* after = getenv("VARNICK_TEST_FAIL_AFTER");
  return after ? atoll(after) : 0;
}

static ssize_t account(int fd, ssize_t n, size_t asked) {
  if (fd < 0 || fd >= MAX_FDS || !watched[fd] || n <= 0) return n;
  const long long left = limit() - delivered[fd];
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  if (n > left) {
    /* A short read first, then the error: the bytes held back go back to
       the file, so that the next read finds data and fails rather than
       seeing the end of the file. */
    lseek(fd, (off_t)left - (off_t)n, SEEK_CUR);
    n = (ssize_t)left;
  }
  (void)asked;
  delivered[fd] += n;
  return n;
}

typedef int (*open_function)(const char*, int, ...);

static int open_watched(const char* name, const char* path, int flags, int mode) {
  const open_function real = (open_function)dlsym(RTLD_NEXT, name);
  const int fd = real(path, flags, mode);
  watch(fd, path);
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = va_arg(args, int);
  va_end(args);
  return open_watched("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = va_arg(args, int);
  va_end(args);
  return open_watched("open64", path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  return account(fd, real(fd, buffer, count), count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  return account(fd, real(fd, buffer, count, offset), count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return pread64(fd, buffer, count, offset); }
