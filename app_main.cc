// node-host: the local web server of the node host.
#include <iostream>

int main() {
  std::cout << "node-host: not built yet\n";
  return 1;
}
