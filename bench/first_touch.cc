// What a first touch of memory costs on this machine: the thread's CPU time per page for writing
// fresh anonymous pages one fault at a time, and for populating them in one call first. On a virtual
// machine a fault can cost ten times what it does on bare metal, and the profiles' fixed cost is
// mostly first touches of this kind.
//
//   first_touch [PAGES]   (default 64)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double ThreadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Microseconds a page: map `pages` fresh pages, optionally populate them in one call, write each.
double PerPage(size_t pages, bool populate) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const double start = ThreadMicros();
  auto* p = static_cast<char*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  if (populate) madvise(p, pages * page, MADV_POPULATE_WRITE);
  for (size_t i = 0; i < pages; ++i) p[i * page] = 1;
  const double micros = ThreadMicros() - start;
  munmap(p, pages * page);
  return micros / static_cast<double>(pages);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  if (pages == 0) {
    std::fprintf(stderr, "usage: first_touch [PAGES]\n");
    return 2;
  }
  std::printf("first write of a fresh page, one fault each: %.2f us a page\n", PerPage(pages, false));
  std::printf("populated in one call, then written:      %.2f us a page\n", PerPage(pages, true));
}
