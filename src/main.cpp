// Entry point: builds the command tree and runs the chosen command.
#include <cstdio>

int main(int, char**) {
  std::puts("kvor-rtpdump");
  return 0;
}
