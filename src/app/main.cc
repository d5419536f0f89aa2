#include <cstdio>

#include "app/version.h"

int main() {
  std::printf("%s\n", opds::app::version);
  return 0;
}
