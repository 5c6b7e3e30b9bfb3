/* Preloaded into tarnwick to stand for a file system without unnamed files
 * (a FUSE mount, say): every open asking for O_TMPFILE fails as such a file
 * system answers it, and everything else is passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*openat_fn)(int, const char*, int, ...);

static int forward(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, symbol);
    return next(dir, path, flags, mode);
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("openat64", dir, path, flags, mode);
}
