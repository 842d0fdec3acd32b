/* A link between two network namespaces, emulated packet by packet: a TUN
 * device in each namespace, and this program carrying every IP packet from
 * one to the other through a bottleneck of a given rate, a one-way delay
 * (half the round trip) and an optional random loss, with a drop-tail queue
 * of a given size in front of the bottleneck. Each direction is its own
 * bottleneck. The kernel sees a plain point-to-point link, so TCP's slow
 * start, its acknowledgements and its losses happen as on a real path.
 *
 *   linkemu NETNS_A TUN_A NETNS_B TUN_B RTT_MS RATE_KBIT LOSS_PPM QUEUE_BYTES
 *
 * NETNS_* are files that name a network namespace (/run/netns/NAME). The TUN
 * devices must exist there (ip tuntap add mode tun). Runs until killed;
 * prints "ready" on standard output once both devices are open.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_PACKET 65536
#define MAX_QUEUED 65536

struct packet {
  uint64_t due_ns; /* when it leaves the far end of the link */
  uint32_t length;
  unsigned char *data;
};

struct direction {
  int from, to;
  struct packet queue[MAX_QUEUED]; /* ring, in order of due time */
  size_t head, count;
  uint64_t busy_until_ns; /* the bottleneck's next free moment */
  uint64_t queued_bytes;  /* bytes waiting for the bottleneck */
  uint64_t sent, dropped_queue, dropped_loss;
};

static uint64_t rate_bits_per_s, one_way_ns, queue_limit;
static uint32_t loss_ppm;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int open_tun(const char *netns, const char *name) {
  int ns = open(netns, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    perror(netns);
    exit(1);
  }
  close(ns);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    perror("/dev/net/tun");
    exit(1);
  }
  struct ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    perror(name);
    exit(1);
  }
  return fd;
}

/* Reads every packet waiting on the direction's source and queues it. */
static void take(struct direction *d, unsigned char *buffer) {
  for (;;) {
    ssize_t got = read(d->from, buffer, MAX_PACKET);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      perror("read");
      exit(1);
    }
    uint64_t now = now_ns();
    /* What the bottleneck has not sent yet is the queue in front of it. */
    uint64_t backlog = d->busy_until_ns > now ? (d->busy_until_ns - now) * rate_bits_per_s / 8000000000u : 0;
    if (backlog + (uint64_t)got > queue_limit || d->count == MAX_QUEUED) {
      d->dropped_queue++;
      continue;
    }
    if (loss_ppm && (uint32_t)(random() % 1000000) < loss_ppm) {
      d->dropped_loss++;
      continue;
    }
    uint64_t start = d->busy_until_ns > now ? d->busy_until_ns : now;
    d->busy_until_ns = start + (uint64_t)got * 8u * 1000000000u / rate_bits_per_s;
    struct packet *p = &d->queue[(d->head + d->count) % MAX_QUEUED];
    p->due_ns = d->busy_until_ns + one_way_ns;
    p->length = (uint32_t)got;
    p->data = malloc((size_t)got);
    if (!p->data) exit(1);
    memcpy(p->data, buffer, (size_t)got);
    d->count++;
  }
}

/* Delivers every packet whose time has come; returns the ns until the next. */
static int64_t deliver(struct direction *d) {
  uint64_t now = now_ns();
  while (d->count) {
    struct packet *p = &d->queue[d->head];
    if (p->due_ns > now) return (int64_t)(p->due_ns - now);
    if (write(d->to, p->data, p->length) < 0 && errno != EAGAIN) perror("write");
    free(p->data);
    d->head = (d->head + 1) % MAX_QUEUED;
    d->count--;
    d->sent++;
  }
  return -1;
}

static struct direction forward, backward;

int main(int argc, char **argv) {
  if (argc != 9) {
    fprintf(stderr, "usage: %s NETNS_A TUN_A NETNS_B TUN_B RTT_MS RATE_KBIT LOSS_PPM QUEUE_BYTES\n", argv[0]);
    return 2;
  }
  int a = open_tun(argv[1], argv[2]);
  int b = open_tun(argv[3], argv[4]);
  one_way_ns = strtoull(argv[5], NULL, 10) * 1000000u / 2;
  rate_bits_per_s = strtoull(argv[6], NULL, 10) * 1000u;
  loss_ppm = (uint32_t)strtoul(argv[7], NULL, 10);
  queue_limit = strtoull(argv[8], NULL, 10);
  srandom(20261217);
  forward.from = a, forward.to = b;
  backward.from = b, backward.to = a;
  static unsigned char buffer[MAX_PACKET];
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int64_t wait_a = deliver(&forward), wait_b = deliver(&backward);
    int64_t wait = wait_a < 0 ? wait_b : (wait_b < 0 || wait_a < wait_b ? wait_a : wait_b);
    struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    struct timespec limit = {0, 0};
    if (wait >= 0) {
      limit.tv_sec = wait / 1000000000;
      limit.tv_nsec = wait % 1000000000;
    }
    if (ppoll(fds, 2, wait >= 0 ? &limit : NULL, NULL) < 0 && errno != EINTR) {
      perror("ppoll");
      return 1;
    }
    if (fds[0].revents & POLLIN) take(&forward, buffer);
    if (fds[1].revents & POLLIN) take(&backward, buffer);
  }
}
