/* The benchmark's stand-in client, installed as "ssh" (and "ssh-add") first
 * on the launcher's search path. It exits at once, so what is timed is the
 * launcher's own work. As "ssh" it appends "<start> <end>" (CLOCK_MONOTONIC,
 * nanoseconds) to the file named by GATEHOP_BENCH_STAMP: the moment the
 * client came to life and the moment it is about to exit. Written in C and
 * linked statically so that its own start costs next to nothing. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  long long start = now_ns();
  (void)argc;
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "ssh-add") == 0) {
    /* The key arrives on standard input; take it all, as the real one does. */
    char buf[4096];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  const char* stamp = getenv("GATEHOP_BENCH_STAMP");
  if (stamp) {
    int fd = open(stamp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[64];
      int n = snprintf(line, sizeof line, "%lld %lld\n", start, now_ns());
      if (write(fd, line, (size_t)n) != n) _exit(3);
      close(fd);
    }
  }
  /* After the stamp, so that it is not timed: the many-users benchmark's
   * look at the run's files as the client sees them (name, mode, owner,
   * one a line), and whether another user's configuration folder opens. */
  const char* peek = getenv("GATEHOP_BENCH_PEEK");
  const char* home = getenv("HOME");
  if (peek && home) {
    FILE* out = fopen(peek, "w");
    if (out) {
      char path[4096];
      snprintf(path, sizeof path, "%s/.config/vexo", home);
      DIR* dir = opendir(path);
      struct dirent* entry;
      while (dir && (entry = readdir(dir)) != NULL) {
        char file[8192];
        struct stat st;
        snprintf(file, sizeof file, "%s/%s", path, entry->d_name);
        if (entry->d_name[0] != '.' && lstat(file, &st) == 0) {
          fprintf(out, "%s %o %u\n", entry->d_name, (unsigned)(st.st_mode & 07777),
                  (unsigned)st.st_uid);
        }
      }
      if (dir) closedir(dir);
      const char* other = getenv("GATEHOP_BENCH_OTHER");
      if (other) {
        DIR* theirs = opendir(other);
        fprintf(out, "other %s\n", theirs ? "opened" : "refused");
        if (theirs) closedir(theirs);
      }
      fclose(out);
    }
  }
  _exit(0);
}
