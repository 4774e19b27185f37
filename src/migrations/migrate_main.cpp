// kovrinda-migrate: see migrations/migrate_command.h.
#include <iostream>
#include <string>
#include <vector>

#include "migrations/migrate_command.h"

// Passes the arguments after the program name and the standard streams on, and returns the status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kov::migrations::migrate_main(args, std::cin, std::cout, std::cerr);
}
