/* Test-only preload library standing in for a network volume (NFS, CIFS,
 * many FUSE volumes): renameat2 with any flag answers EINVAL. With
 * KAVRO_SHIM_NO_LINK set, hard links answer EPERM as well (FAT, exFAT). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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
