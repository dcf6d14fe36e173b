/*
 * Passes the arguments to run_process and returns its exit status.
 */
#include "main/main.h"

int main(int argc, char** argv) {
  return zolt::cli::run_process(argc, argv);
}
