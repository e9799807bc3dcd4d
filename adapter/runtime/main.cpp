#include "runtime/entry.hpp"

int main(int argc, char** argv) {
  return eips_main(argc, argv);
}
