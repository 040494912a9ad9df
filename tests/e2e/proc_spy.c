/* A second local user's view of the link: reads every process's command line
 * over and over, as tightly as it can, and notes each process (pid and start
 * time) whose command line held the marker: its program, and when it was
 * first and last seen with it (CLOCK_MONOTONIC, which the test shares).
 *
 * The marker is the first line of standard input (never an argument: it
 * would be in this program's own command line). "ready" is printed once it
 * watches; at the end of its input it prints one JSON line:
 *   {"passes": N, "holders": [{"pid": P, "program": "...", "first": S, "last": S}]}
 *
 * Written in C because a pass over /proc takes less than half as long as in
 * Python (about 0.7 ms against 1.7 ms with some 250 processes): a window
 * shorter than one pass can be missed. Most of a pass is the kernel's
 * reading of each command line, so keeping the files open gains little. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_HOLDERS 4096
#define MAX_CMDLINE (256 * 1024)

struct holder {
  int pid;
  unsigned long long start;  /* clock ticks after boot: pid and start name one process */
  char program[128];
  double first, last;
};

static struct holder holders[MAX_HOLDERS];
static int holder_count;
static char cmdline[MAX_CMDLINE];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The whole of /proc/PID/FILE, at most `size` bytes; -1 when unreadable. */
static ssize_t read_proc(const char *pid, const char *file, char *buffer, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/%s", pid, file);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < size) {
    ssize_t n = read(fd, buffer + used, size - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fd);
  return (ssize_t)used;
}

/* Field 22 of /proc/PID/stat, after the program name in parentheses. */
static unsigned long long start_time(const char *pid) {
  char stat[1024];
  ssize_t n = read_proc(pid, "stat", stat, sizeof stat - 1);
  if (n <= 0) return 0;
  stat[n] = '\0';
  char *p = strrchr(stat, ')');
  if (!p) return 0;
  for (int field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
  return p ? strtoull(p + 1, NULL, 10) : 0;
}

static void note(const char *pid_text, size_t length, double seen) {
  int pid = atoi(pid_text);
  unsigned long long start = start_time(pid_text);
  for (int i = 0; i < holder_count; ++i) {
    if (holders[i].pid == pid && holders[i].start == start) {
      holders[i].last = seen;
      return;
    }
  }
  if (holder_count == MAX_HOLDERS) return;
  struct holder *h = &holders[holder_count++];
  h->pid = pid;
  h->start = start;
  h->first = h->last = seen;
  /* The program: the base name of argv[0]. */
  size_t end = strnlen(cmdline, length);
  const char *name = memrchr(cmdline, '/', end);
  name = name ? name + 1 : cmdline;
  size_t size = (size_t)(cmdline + end - name);
  if (size >= sizeof h->program) size = sizeof h->program - 1;
  memcpy(h->program, name, size);
  h->program[size] = '\0';
}

static void print_json_string(const char *text) {
  putchar('"');
  for (const unsigned char *c = (const unsigned char *)text; *c; ++c) {
    if (*c == '"' || *c == '\\') printf("\\%c", *c);
    else if (*c < 0x20 || *c >= 0x7f) printf("\\u%04x", *c);
    else putchar(*c);
  }
  putchar('"');
}

int main(void) {
  char marker[MAX_CMDLINE];
  if (!fgets(marker, sizeof marker, stdin)) return 2;
  marker[strcspn(marker, "\n")] = '\0';
  size_t marker_length = strlen(marker);
  if (marker_length == 0) return 2;
  printf("ready\n");
  fflush(stdout);

  /* The rest of the input is read straight from the descriptor: its end
   * (the test closing it) ends the watch. */
  struct pollfd input = {.fd = STDIN_FILENO, .events = POLLIN};
  unsigned long passes = 0;
  DIR *dir = opendir("/proc");
  if (!dir) return 2;
  for (;;) {
    if (poll(&input, 1, 0) > 0) {
      char rest[256];
      if (read(STDIN_FILENO, rest, sizeof rest) <= 0) break;
    }
    ++passes;
    rewinddir(dir);
    for (struct dirent *entry; (entry = readdir(dir));) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      ssize_t n = read_proc(entry->d_name, "cmdline", cmdline, sizeof cmdline);
      if (n <= 0) continue;
      if (memmem(cmdline, (size_t)n, marker, marker_length)) note(entry->d_name, (size_t)n, now());
    }
  }
  closedir(dir);

  printf("{\"passes\": %lu, \"holders\": [", passes);
  for (int i = 0; i < holder_count; ++i) {
    printf("%s{\"pid\": %d, \"program\": ", i ? ", " : "", holders[i].pid);
    print_json_string(holders[i].program);
    printf(", \"first\": %.6f, \"last\": %.6f}", holders[i].first, holders[i].last);
  }
  printf("]}\n");
  return 0;
}
