// The fake cloud as a program for end-to-end tests: prints its port on the first line of
// standard output, then serves until standard input closes. "--app-key K" (repeatable) adds a
// developer key the API accepts.
//
// Besides the knobs of each endpoint family, a browser test drives it through the controls of
// FakeCloud::serve_test_controls.
#include <cstring>
#include <iostream>
#include <string>

#include "fake_cloud/fake_cloud.h"

int main(int argc, char** argv) {
  kestrova::fake_cloud::FakeCloud cloud;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--app-key") == 0) cloud.accept_app_key(argv[++i]);
  }
  cloud.serve_test_controls();
  std::cout << cloud.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
