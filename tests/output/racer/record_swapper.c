/* Another local process that moves record folders while a save runs: each
 * new record-* folder in DIR is exchanged (renameat2 RENAME_EXCHANGE, no link
 * involved) with an empty folder of its own under OUTSIDE as soon as it
 * appears. One line per swap goes to LOG: the record folder's name, the slot
 * it now lies in, and "late" when the folder already held a finished file at
 * that moment (the swap then moved a written file out, which no writer can
 * prevent), else "early". Runs until SIGTERM or SECONDS have passed; prints
 * "ready" on standard output once it watches DIR.
 *
 * With --names, it goes for the writer's hidden names instead: each new
 * .tarnwick-* entry in DIR or in a record folder in it is renamed away (to
 * stolen-N beside it) and a hard link to VICTIM, a file outside, is put
 * under its name, as soon as it appears; one line per swap goes to LOG. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void on_term(int sig) {
    (void)sig;
    stopping = 1;
}

/* Whether `dir` holds an entry other than ".", ".." and a hidden staging file. */
static int holds_finished_file(const char* dir) {
    DIR* d = opendir(dir);
    if (d == NULL) return 0;
    int found = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] != '.') found = 1;
    }
    closedir(d);
    return found;
}

/* Hands every inotify event to `on_event` until SIGTERM, the deadline, or
 * `on_event` returning nonzero (its value is then the result). */
typedef int (*event_handler)(int in, const struct inotify_event* event, void* context);

static int watch(int in, time_t deadline, event_handler on_event, void* context) {
    printf("ready\n");
    fflush(stdout);
    char buffer[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (!stopping && time(NULL) < deadline) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (char* at = buffer; at < buffer + n;) {
            const struct inotify_event* event = (const struct inotify_event*)at;
            at += sizeof *event + event->len;
            const int result = on_event(in, event, context);
            if (result != 0) return result;
        }
    }
    return 0;
}

/* Watch descriptors are small numbers: the folder each one watches. */
static char watched[1024][4096];

struct names_context {
    ino_t victim_inode;
    const char* victim;
    FILE* log;
    int stolen;
};

static int swap_name(int in, const struct inotify_event* event, void* context) {
    struct names_context* names = context;
    if (event->len == 0 || event->wd <= 0 || event->wd >= 1024) return 0;
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", watched[event->wd], event->name);
    if ((event->mask & IN_ISDIR) && strncmp(event->name, "record-", 7) == 0) {
        int wd = inotify_add_watch(in, path, IN_CREATE | IN_ONLYDIR);
        if (wd > 0 && wd < 1024 && strlen(path) < sizeof watched[wd]) memcpy(watched[wd], path, strlen(path) + 1);
        return 0;
    }
    if (strncmp(event->name, ".tarnwick-", 10) != 0) return 0;
    /* The link this process just put there is not the writer's. */
    struct stat named;
    if (lstat(path, &named) == 0 && named.st_ino == names->victim_inode) return 0;
    char away[8192];
    snprintf(away, sizeof away, "%s/stolen-%d", watched[event->wd], ++names->stolen);
    if (rename(path, away) != 0) return 0;
    if (link(names->victim, path) != 0) {
        fprintf(names->log, "%s moved %d\n", path, errno);
    } else {
        fprintf(names->log, "%s swapped\n", path);
    }
    fflush(names->log);
    return 0;
}

struct folders_context {
    const char* dir;
    const char* outside;
    FILE* log;
    int slots;
};

static int swap_folder(int in, const struct inotify_event* event, void* context) {
    (void)in;
    struct folders_context* folders = context;
    if (!(event->mask & IN_ISDIR) || event->len == 0 || strncmp(event->name, "record-", 7) != 0) return 0;
    char from[4096];
    char slot[4096];
    snprintf(from, sizeof from, "%s/%s", folders->dir, event->name);
    snprintf(slot, sizeof slot, "%s/slot-%d", folders->outside, ++folders->slots);
    if (mkdir(slot, 0777) != 0) {
        perror("mkdir");
        return 2;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, slot, RENAME_EXCHANGE) != 0) {
        fprintf(folders->log, "%s slot-%d failed %d\n", event->name, folders->slots, errno);
    } else {
        fprintf(folders->log, "%s slot-%d %s\n", event->name, folders->slots,
                holds_finished_file(slot) ? "late" : "early");
    }
    fflush(folders->log);
    return 0;
}

int main(int argc, char** argv) {
    const int names = argc == 6 && strcmp(argv[1], "--names") == 0;
    if (!names && argc != 5) {
        fprintf(stderr, "usage: %s DIR OUTSIDE LOG SECONDS\n       %s --names DIR VICTIM LOG SECONDS\n", argv[0],
                argv[0]);
        return 2;
    }
    char** args = argv + names;
    const char* dir = args[1];
    FILE* log = fopen(args[3], "w");
    if (log == NULL) return 2;
    const time_t deadline = time(NULL) + atoi(args[4]);
    signal(SIGTERM, on_term);

    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int top = in < 0 ? -1 : inotify_add_watch(in, dir, IN_CREATE | IN_ONLYDIR);
    if (top <= 0 || top >= 1024) {
        perror("inotify");
        return 2;
    }
    int result;
    if (names) {
        struct stat victim;
        if (stat(args[2], &victim) != 0) {
            perror("victim");
            return 2;
        }
        snprintf(watched[top], sizeof watched[top], "%s", dir);
        struct names_context context = {victim.st_ino, args[2], log, 0};
        result = watch(in, deadline, swap_name, &context);
    } else {
        struct folders_context context = {dir, args[2], log, 0};
        result = watch(in, deadline, swap_folder, &context);
    }
    fclose(log);
    return result;
}
