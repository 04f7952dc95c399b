/* measure [-i INPUT] PROGRAM [ARGUMENT...]: runs the program once as a whole process and
 * prints "WALL_NS MAXRSS_KIB" on standard output.
 *
 * The program starts in a session of its own, with no controlling terminal (as under cron),
 * standard input from INPUT (else /dev/null), standard output on /dev/null and standard
 * error inherited. The wall time runs from just before posix_spawn to the return of wait4;
 * the peak resident memory is wait4's ru_maxrss: the largest of the program and the
 * children it waited for. This launcher is small and static on purpose: with posix_spawn
 * the child runs on the parent's memory until its execve, and the kernel counts that in the
 * child's peak, so a large parent (a Python interpreter) would show up in every figure.
 * The exit code is the program's; 125 when it could not be run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long NowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-i") == 0) {
    input = argv[2];
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: measure [-i INPUT] PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  const long long started_ns = NowNs();
  pid_t child = -1;
  const int error = posix_spawn(&child, argv[first], &actions, &attributes, argv + first, environ);
  if (error != 0) {
    fprintf(stderr, "measure: %s: %s\n", argv[first], strerror(error));
    return 125;
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 125;
    }
  }
  const long long ended_ns = NowNs();
  printf("%lld %ld\n", ended_ns - started_ns, usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "measure: %s ended by signal %d\n", argv[first], WTERMSIG(status));
  return 125;
}
