// docs_gen [FILE]: writes the REST description of the router's table to FILE
// (standard output without one). Regenerate the checked-in swagger.json with
//   build/internal/server/docs/docs_gen internal/server/docs/swagger.json
#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/server/docs/docs.h"
#include "internal/server/router/router.h"

int main(int argc, char** argv) {
  std::string doc = server::docs::ReadDoc(server::router::Operations());
  if (argc < 2) {
    std::cout << doc;
    return std::cout.good() ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << doc;
  out.close();
  if (!out) {
    std::fprintf(stderr, "docs_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
