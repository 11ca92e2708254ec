/* The ceiling for the terminal WebSocket benchmark: the same command under a
 * pseudo-terminal, its master read in a tight loop with nothing in between (no store,
 * no broadcast, no socket). Whatever the daemon delivers is measured against this.
 *
 * Usage: bare_pty_reader [-r MARKER] [-n BYTES] [-w MICROS] COMMAND
 *   Runs `/bin/sh -c COMMAND` in an 80x24 terminal and reads until EOF/EIO.
 *   -r MARKER  wait until the output contains MARKER, then type "go\r"; the clock starts
 *              there and only bytes after MARKER are counted (the workload's
 *              `read go` gate).
 *   -w MICROS  stay busy this long after every read before reading again, as a relay
 *              that does its work for each piece as it arrives (sends it, say) would.
 *              Shows what keeping the reader busy does to the machine's terminal path:
 *              on a virtual machine whose idle cores halt, a reader that sleeps in every
 *              read waits for the kernel's terminal worker on a cold core.
 *   -n BYTES   stop the clock once this many bytes have arrived (the count still runs
 *              to EOF, so a surplus shows up).
 * Prints one line: bytes=N seconds=S cpu_ms=C fffd=F
 *   seconds: go (or start) until BYTES arrived (or EOF); cpu_ms: this reader's own
 *   user+system time over the same span; fffd: U+FFFD sequences (EF BF BD) seen. */
#define _GNU_SOURCE
#include <errno.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_ms(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/* Counts EF BF BD in a stream fed piece by piece; a sequence may straddle pieces. */
struct fffd_scan {
  unsigned char tail[2];
  size_t tail_len;
  unsigned long long count;
};

static void fffd_feed(struct fffd_scan* s, const unsigned char* p, size_t n) {
  static const unsigned char seq[3] = {0xEF, 0xBF, 0xBD};
  if (n == 0) return;
  /* Sequences that start in the previous piece's last two bytes. */
  unsigned char edge[4];
  size_t edge_len = 0;
  for (size_t i = 0; i < s->tail_len; ++i) edge[edge_len++] = s->tail[i];
  for (size_t i = 0; i < n && i < 2; ++i) edge[edge_len++] = p[i];
  for (size_t i = 0; i < s->tail_len && i + 3 <= edge_len; ++i) {
    if (memcmp(edge + i, seq, 3) == 0) s->count++;
  }
  const unsigned char* at = p;
  size_t left = n;
  for (;;) {
    const unsigned char* hit = memmem(at, left, seq, 3);
    if (!hit) break;
    s->count++;
    left -= (size_t)(hit + 3 - at);
    at = hit + 3;
  }
  if (n >= 2) {
    memcpy(s->tail, p + n - 2, 2);
    s->tail_len = 2;
  } else if (s->tail_len == 2) {
    s->tail[0] = s->tail[1];
    s->tail[1] = p[0];
  } else {
    s->tail[s->tail_len++] = p[0];
  }
}

int main(int argc, char** argv) {
  const char* marker = NULL;
  unsigned long long expected = 0;
  double busy_seconds = 0;
  int opt;
  while ((opt = getopt(argc, argv, "r:n:w:")) != -1) {
    if (opt == 'r') {
      marker = optarg;
    } else if (opt == 'n') {
      expected = strtoull(optarg, NULL, 10);
    } else if (opt == 'w') {
      busy_seconds = strtod(optarg, NULL) / 1e6;
    } else {
      fprintf(stderr, "usage: %s [-r MARKER] [-n BYTES] [-w MICROS] COMMAND\n", argv[0]);
      return 2;
    }
  }
  if (optind + 1 != argc) {
    fprintf(stderr, "usage: %s [-r MARKER] [-n BYTES] [-w MICROS] COMMAND\n", argv[0]);
    return 2;
  }
  const char* command = argv[optind];

  struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  int master = -1;
  pid_t child = forkpty(&master, NULL, NULL, &ws);
  if (child < 0) {
    perror("forkpty");
    return 1;
  }
  if (child == 0) {
    /* The workload runs as under a login shell, whatever its launcher ignored: an
     * ignored SIGPIPE makes `yes | head` print "Broken pipe" into the terminal. */
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(127);
  }

  enum { kBuf = 64 * 1024 };
  static unsigned char buf[kBuf];
  /* Output before the marker, searched for it (the marker comes first, so this stays
   * small; the cap only guards against a command that never prints it). */
  char head[4096];
  size_t head_len = 0;
  const size_t marker_len = marker ? strlen(marker) : 0;
  int counting = marker == NULL;

  struct fffd_scan scan = {{0, 0}, 0, 0};
  unsigned long long bytes = 0;
  double t0 = now_seconds();
  double c0 = cpu_ms();
  double t1 = 0;
  double c1 = 0;
  int stopped = 0;

  for (;;) {
    ssize_t n = read(master, buf, kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; /* EIO once the terminal's last writer is gone */
    const unsigned char* data = buf;
    size_t len = (size_t)n;
    if (!counting) {
      size_t take = len < sizeof head - head_len ? len : sizeof head - head_len;
      memcpy(head + head_len, data, take);
      head_len += take;
      const char* hit = memmem(head, head_len, marker, marker_len);
      if (!hit) {
        if (head_len == sizeof head) {
          fprintf(stderr, "marker not seen in the first %zu bytes\n", sizeof head);
          return 1;
        }
        continue;
      }
      /* Bytes of this read that follow the marker are the workload's first bytes. */
      size_t after = (size_t)(hit + marker_len - head) - (head_len - take);
      data += after;
      len -= after;
      counting = 1;
      t0 = now_seconds();
      c0 = cpu_ms();
      if (write(master, "go\r", 3) != 3) {
        perror("write");
        return 1;
      }
    }
    bytes += len;
    fffd_feed(&scan, data, len);
    if (busy_seconds > 0) {
      const double until = now_seconds() + busy_seconds;
      while (now_seconds() < until) {
      }
    }
    if (!stopped && expected && bytes >= expected) {
      t1 = now_seconds();
      c1 = cpu_ms();
      stopped = 1;
    }
  }
  if (!stopped) {
    t1 = now_seconds();
    c1 = cpu_ms();
  }
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  printf("bytes=%llu seconds=%.6f cpu_ms=%.1f fffd=%llu\n", bytes, t1 - t0, c1 - c0, scan.count);
  return counting ? 0 : 1;
}
