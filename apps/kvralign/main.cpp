/*
 * Program entry point that passes the command line unchanged to KvrAlignMain and exits with its
 * return value.
 */
#include "kvrAffRegEntry.h"

int main(int argc, char** argv) { return KvrAlignMain(argc, argv); }
