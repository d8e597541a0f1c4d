// The vorlan program. The framed JSON server that an editor drives is not built yet; until it
// is, the program reports that and exits with status 1.
#include <cstdio>

int main() {
  std::fputs("vorlan: the sidecar server is not available in this build yet\n", stderr);
  return 1;
}
