// autopilot: the command-line program that runs autopilot cycles.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "help";
  std::cout << "Usage: autopilot [start-engine|start-cycle|start|stop-engine|pause-engine|"
               "resume-engine|interactive|status|reset|config|diagram|help]\n";
  return command == "help" ? 0 : 1;
}
