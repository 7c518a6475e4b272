// Ovedrix: multi-channel ACARS receiver and decoder.
#include "shell/startup/startup.h"

int main(int argc, char* argv[]) { return ovx::ovedrixMain(argc, argv); }
