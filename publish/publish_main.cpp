// tarvik-publish: the maker's tool that builds, signs and checks a release.
#include <iostream>
#include <string>
#include <vector>

#include "publish/publish.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return static_cast<int>(RunPublish(args, std::cout, std::cerr));
}
