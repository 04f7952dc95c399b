/* measure [-i INPUT] [-t SECONDS] PROGRAM [ARGUMENT...]: runs the program once as a whole
 * process and prints "WALL_NS MAXRSS_KIB" on standard output.
 *
 * The program starts in a session of its own, with no controlling terminal (as under cron),
 * standard input from INPUT (else /dev/null), standard output on /dev/null and standard
 * error inherited. The wall time runs from just before posix_spawn to the return of wait4;
 * the peak resident memory is wait4's ru_maxrss: the largest of the program and the
 * children it waited for. This launcher is small and static on purpose: with posix_spawn
 * the child runs on the parent's memory until its execve, and the kernel counts that in the
 * child's peak, so a large parent (a Python interpreter) would show up in every figure.
 * With -t, a program still running after SECONDS is killed with its whole process group
 * (its children too) and the figures are those of the run so far; the exit code is then
 * 124. Otherwise the exit code is the program's; 125 when it could not be run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static volatile sig_atomic_t timed_out = 0;

static void OnAlarm(int signal_number) {
  (void)signal_number;
  timed_out = 1;
}

static long long NowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  unsigned timeout_s = 0;
  int first = 1;
  for (;;) {
    if (first + 1 < argc && strcmp(argv[first], "-i") == 0) {
      input = argv[first + 1];
    } else if (first + 1 < argc && strcmp(argv[first], "-t") == 0) {
      timeout_s = (unsigned)strtoul(argv[first + 1], NULL, 10);
    } else {
      break;
    }
    first += 2;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: measure [-i INPUT] [-t SECONDS] PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  if (timeout_s > 0) {
    /* No SA_RESTART: the alarm must end the wait below. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, NULL);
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
  if (timeout_s > 0) alarm(timeout_s);
  int status = 0;
  struct rusage usage;
  long long ended_ns = 0;
  int killed = 0;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 125;
    }
    if (timed_out && ended_ns == 0) {
      ended_ns = NowNs();
      /* The child leads a session of its own: its group holds its children too. */
      kill(-child, SIGKILL);
      killed = 1;
    }
  }
  if (ended_ns == 0) ended_ns = NowNs();
  printf("%lld %ld\n", ended_ns - started_ns, usage.ru_maxrss);
  if (killed) return 124;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "measure: %s ended by signal %d\n", argv[first], WTERMSIG(status));
  return 125;
}
