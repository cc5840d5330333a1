/*
 * Passes the process arguments to RunInstaller and returns its exit status.
 */
#include "main/installer/driver.h"

int main(int argc, char** argv) { return orvex::RunInstaller(argc, argv); }
