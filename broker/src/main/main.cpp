#include <cstdio>

int main() {
  std::puts("zolt-broker 1.0.5");
  return 0;
}
