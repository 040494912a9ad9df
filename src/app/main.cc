#include "app/entry.h"

int main(int argc, char** argv) { return gatehop::run_launcher(argc, argv); }
