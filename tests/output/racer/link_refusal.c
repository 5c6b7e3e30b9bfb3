/* Preloaded into tarnwick to stand for file systems that refuse what the
 * writer asks of them, each chosen by the environment:
 *   TARNWICK_LINK_ERRNO=N  every linkat fails with errno N (a FUSE mount
 *                          without a link operation answers ENOSYS, others
 *                          EOPNOTSUPP or EMLINK);
 *   TARNWICK_NO_EXCHANGE=1 renameat2 with RENAME_EXCHANGE fails with EINVAL,
 *                          as on a file system without it; =2 any flag of
 *                          renameat2 does (a FUSE daemon without rename2);
 *   TARNWICK_SWAP_HIDDEN=1 just before a hidden .tarnwick-* name is first
 *                          moved, it is replaced by another file (the
 *                          racer's move, at the worst moment).
 * Everything else is passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int env_number(const char* name) {
    const char* value = getenv(name);
    return value != NULL && *value != '\0' ? atoi(value) : 0;
}

typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);

int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) {
    const int refusal = env_number("TARNWICK_LINK_ERRNO");
    if (refusal != 0) {
        errno = refusal;
        return -1;
    }
    linkat_fn next = (linkat_fn)dlsym(RTLD_NEXT, "linkat");
    return next(olddir, oldpath, newdir, newpath, flags);
}

/* The hidden name is swapped once, the first time it is moved: a move back
 * finds what the writer left there. */
static void swap_hidden(int dir, const char* name) {
    static char swapped[256];
    if (!env_number("TARNWICK_SWAP_HIDDEN") || strncmp(name, ".tarnwick-", 10) != 0) return;
    if (strcmp(name, swapped) == 0) return;
    snprintf(swapped, sizeof swapped, "%s", name);
    char decoy[64];
    snprintf(decoy, sizeof decoy, ".decoy-%d", (int)getpid());
    const int fd = openat(dir, decoy, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return;
    (void)!write(fd, "DECOY", 5);
    close(fd);
    renameat2_fn next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    next(dir, decoy, dir, name, 0);
}

int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned flags) {
    const int no_flags = env_number("TARNWICK_NO_EXCHANGE");
    if (((flags & RENAME_EXCHANGE) && no_flags) || (flags != 0 && no_flags == 2)) {
        errno = EINVAL;
        return -1;
    }
    swap_hidden(olddir, oldpath);
    renameat2_fn next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    return next(olddir, oldpath, newdir, newpath, flags);
}

int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
    return renameat2(olddir, oldpath, newdir, newpath, 0);
}
