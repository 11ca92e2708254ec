// corvel: the command-line client of corvel-daemon.

#include <csignal>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  // A closed standard output or socket is reported as an error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return corvel_cli::run(argc, argv);
}
