/* Linked into the armhf test executables that run under qemu-user (scripts/test-armhf), never into the agent.
 *
 * glibc's posix_spawn starts the child with clone(CLONE_VM | CLONE_VFORK) and learns of a failed exec through
 * the memory they share. qemu-user runs that clone as a plain fork, so the failure never comes back: a program
 * that cannot be started looks like one that started and exited 127. Checking beforehand what the exec would
 * find gives the caller the error a device's glibc gives (ENOENT, or EACCES for a file it may not execute);
 * everything else is left to the real functions. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int __real_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]);
int __real_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]);

/* glibc's search path when PATH is unset. */
static const char default_search_path[] = "/bin:/usr/bin";

static int exec_error(const char *path) { return access(path, X_OK) == 0 ? 0 : errno; }

/* What a search of PATH for `file` would end with, as execvp sees it. */
static int search_error(const char *file) {
  const char *search = getenv("PATH");
  if (search == NULL) search = default_search_path;
  int error = ENOENT;
  for (;;) {
    const char *end = strchrnul(search, ':');
    const int length = (int)(end - search);
    char candidate[PATH_MAX];
    /* An empty entry is the working directory. */
    if (snprintf(candidate, sizeof candidate, "%.*s%s%s", length, search, length > 0 ? "/" : "", file) <
        (int)sizeof candidate) {
      const int found = exec_error(candidate);
      if (found == 0) return 0;
      if (found == EACCES) error = EACCES;
    }
    if (*end == '\0') return error;
    search = end + 1;
  }
}

int __wrap_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  const int error = exec_error(path);
  if (error != 0) return error;
  return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
}

int __wrap_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  const int error = strchr(file, '/') != NULL ? exec_error(file) : search_error(file);
  if (error != 0) return error;
  return __real_posix_spawnp(pid, file, actions, attributes, argv, envp);
}
