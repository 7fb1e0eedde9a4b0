/* The floor for reading a capture: read a classic PCAP file in 1 MiB blocks
 * and walk its record headers, counting records and bytes. No parsing beyond
 * the 16-byte record header; the reference figure for bench/file_speed.sh.
 *   plain_read FILE */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kBlock = 1 << 20 };

static unsigned char buf[kBlock * 2];

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: plain_read FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  size_t have = 0, pos = 0;
  int header_done = 0;
  uint64_t records = 0, bytes = 0;
  for (;;) {
    if (pos > 0) {
      memmove(buf, buf + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    ssize_t n = read(fd, buf + have, kBlock);
    if (n < 0) {
      perror("read");
      return 1;
    }
    if (n == 0) break;
    have += (size_t)n;
    if (!header_done) {
      if (have < 24) continue;
      pos = 24;
      header_done = 1;
    }
    while (have - pos >= 16) {
      uint32_t incl;
      memcpy(&incl, buf + pos + 8, 4);
      if (have - pos < 16 + (size_t)incl) break;
      pos += 16 + incl;
      records++;
      bytes += incl;
    }
    if (have - pos > kBlock) {
      fprintf(stderr, "record larger than a block\n");
      return 1;
    }
  }
  close(fd);
  printf("%llu records, %llu bytes\n", (unsigned long long)records, (unsigned long long)bytes);
  return 0;
}
