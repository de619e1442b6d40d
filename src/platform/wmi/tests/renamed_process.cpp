// The other process of the process-list tests: gives itself the name in its
// first argument (as any program may, with PR_SET_NAME), then waits until it
// is killed, or a minute at most.
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (::prctl(PR_SET_NAME, argv[1], 0, 0, 0) != 0) return 3;
  for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
  return 0;
}
