/* Test-only LD_PRELOAD shim: reads from the file named by
 * VARNICK_TEST_FAIL_PATH fail with EIO at and beyond its byte offset
 * VARNICK_TEST_FAIL_AFTER, like a bad region of a disk; a read that reaches
 * that offset comes up short first. Every other file reads normally. */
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
static char watched[MAX_FDS];

static void watch(int fd, const char* path) {
  const char* failing = getenv("VARNICK_TEST_FAIL_PATH");
  if (fd >= 0 && fd < MAX_FDS) {
    watched[fd] = failing != NULL && strcmp(path, failing) == 0;
  }
}

static long long limit(void) {
  const char* after = getenv("VARNICK_TEST_FAIL_AFTER");
  return after ? atoll(after) : 0;
}

/* The bytes a read of `count` at `at` may deliver: up to the failing
   offset, and an error from there on, as a bad region of a disk would. */
static ssize_t allowed(int fd, off_t at, size_t count) {
  if (fd < 0 || fd >= MAX_FDS || !watched[fd] || count == 0) return (ssize_t)count;
  const long long left = limit() - (long long)at;
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  return (ssize_t)(count < (size_t)left ? count : (size_t)left);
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
  const off_t at = fd >= 0 && fd < MAX_FDS && watched[fd] ? lseek(fd, 0, SEEK_CUR) : 0;
  const ssize_t n = allowed(fd, at, count);
  return n < 0 ? n : real(fd, buffer, (size_t)n);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  const ssize_t n = allowed(fd, offset, count);
  return n < 0 ? n : real(fd, buffer, (size_t)n, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return pread64(fd, buffer, count, offset); }
