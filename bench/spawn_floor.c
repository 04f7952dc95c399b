/* spawn_floor COUNT PROGRAM: starts PROGRAM COUNT times, one at a time, waiting for each
 * to end, with posix_spawn as KELVO starts its children. The floor of the node benchmark:
 * what starting the processes alone costs, without any interpreter of ours in the way. */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_floor COUNT PROGRAM\n");
    return 2;
  }
  const long count = strtol(argv[1], NULL, 10);
  char* child_argv[] = {argv[2], NULL};
  for (long i = 0; i < count; ++i) {
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[2], NULL, NULL, child_argv, environ);
    if (error != 0) {
      errno = error;
      perror("spawn_floor: posix_spawn");
      return 1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
        perror("spawn_floor: waitpid");
        return 1;
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "spawn_floor: child %ld failed\n", i);
      return 1;
    }
  }
  return 0;
}
