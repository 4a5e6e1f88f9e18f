// exit-with CODE TEXT: writes TEXT to standard output and "err:" + TEXT to standard error, exits with CODE.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  std::fputs(argv[2], stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "err:%s", argv[2]);
  return std::atoi(argv[1]);
}
