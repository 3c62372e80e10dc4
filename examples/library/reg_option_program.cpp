// The generic front end as a program: its command line is handed to
// kvr::reg_option as it is, and its status becomes the exit status (-1 as 255).
//
//   kvr_example_reg_option -aff -target T.nii.gz -source S.nii.gz -o out/result [options]
//
// With no argument it prints the front end's help.

#include "kvrRegOption.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    kvr::RegHELP();
    return 0;
  }
  return kvr::reg_option(argc, argv);
}
