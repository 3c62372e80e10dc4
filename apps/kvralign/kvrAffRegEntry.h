#pragma once
// Entry of the program kvralign: verbosity, banner, the two option lists and
// the hand-over to the registration driver.

// The short option list, on standard output.
void Usage();
// The long option list, on standard output.
void HELP();

// The whole program: banner and start-up lines, help requests, argument echo
// and the registration driver. Returns the process exit status (0 success,
// 1 bad options, failed set-up, a failed registration or unwritable results,
// -1 missing or unreadable target or source image or mask).
int KvrAlignMain(int argc, char** argv);
