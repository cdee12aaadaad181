/* Test-only preload library standing in for a network volume (NFS, CIFS,
 * many FUSE volumes): renameat2 with any flag answers EINVAL. With
 * KAVRO_SHIM_NO_LINK set, hard links answer EPERM as well (FAT, exFAT).
 * With KAVRO_SHIM_KILL_ON_CLAIM=N the process dies at its N-th rename over an
 * empty file (the moment between claiming a name and filling it). With
 * KAVRO_SHIM_VOLUME=<folder> and KAVRO_SHIM_VOLUME_BYTES=N, statvfs of a
 * path in that folder tells of a volume of N bytes that the regular files
 * under the folder fill (a small, nearly full volume). With
 * KAVRO_SHIM_NO_TIMES set, setting a file's times succeeds and changes
 * nothing (as on FUSE exFAT). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return renameat(olddirfd, oldpath, newdirfd, newpath);
}

int link(const char* from, const char* to) {
  if (getenv("KAVRO_SHIM_NO_LINK") != NULL) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int rename(const char* from, const char* to) {
  const char* kill_at = getenv("KAVRO_SHIM_KILL_ON_CLAIM");
  struct stat st;
  if (kill_at != NULL && lstat(to, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    static int seen = 0;
    if (__atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) >= atoi(kill_at)) kill(getpid(), SIGKILL);
  }
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

static unsigned long long used_bytes;

static int add_size(const char* path, const struct stat* st, int kind, struct FTW* ftw) {
  (void)path;
  (void)ftw;
  if (kind == FTW_F && S_ISREG(st->st_mode)) used_bytes += (unsigned long long)st->st_size;
  return 0;
}

/* The free room of the pretend volume, or -1 when `path` is not in it. */
static long long pretend_free(const char* path, unsigned long long* total) {
  const char* volume = getenv("KAVRO_SHIM_VOLUME");
  const char* bytes = getenv("KAVRO_SHIM_VOLUME_BYTES");
  if (volume == NULL || bytes == NULL || strncmp(path, volume, strlen(volume)) != 0) return -1;
  used_bytes = 0;
  nftw(volume, add_size, 16, FTW_PHYS);
  *total = strtoull(bytes, NULL, 10);
  return (long long)(*total > used_bytes ? *total - used_bytes : 0);
}

#define PRETEND(buf, total, room)                                     \
  do {                                                                \
    (buf)->f_frsize = 1;                                              \
    (buf)->f_bsize = 1;                                               \
    (buf)->f_blocks = (total);                                        \
    (buf)->f_bfree = (unsigned long long)(room);                      \
    (buf)->f_bavail = (unsigned long long)(room);                     \
  } while (0)

int statvfs(const char* path, struct statvfs* buf) {
  int (*real)(const char*, struct statvfs*) = (int (*)(const char*, struct statvfs*))dlsym(RTLD_NEXT, "statvfs");
  int r = real(path, buf);
  unsigned long long total = 0;
  long long room = r == 0 ? pretend_free(path, &total) : -1;
  if (room >= 0) PRETEND(buf, total, room);
  return r;
}

int statvfs64(const char* path, struct statvfs64* buf) {
  int (*real)(const char*, struct statvfs64*) =
      (int (*)(const char*, struct statvfs64*))dlsym(RTLD_NEXT, "statvfs64");
  int r = real(path, buf);
  unsigned long long total = 0;
  long long room = r == 0 ? pretend_free(path, &total) : -1;
  if (room >= 0) PRETEND(buf, total, room);
  return r;
}

int futimens(int fd, const struct timespec times[2]) {
  if (getenv("KAVRO_SHIM_NO_TIMES") != NULL) return 0;
  int (*real)(int, const struct timespec[2]) = (int (*)(int, const struct timespec[2]))dlsym(RTLD_NEXT, "futimens");
  return real(fd, times);
}
