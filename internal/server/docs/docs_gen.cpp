// docs_gen [FILE]: writes the REST description of the router's table to FILE
// (standard output without one). Regenerate the checked-in swagger.json with
//   build/internal/server/docs/docs_gen internal/server/docs/swagger.json
// docs_gen --routes: lists the table's rows as "METHOD /api/v1/pattern", for
// checks that compare the document with the table.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/server/docs/docs.h"
#include "internal/server/router/router.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--routes") {
    for (const auto& group : server::router::Table())
      for (const auto& r : group.routes) std::cout << r.method << " /api/v1" << group.path << r.path << "\n";
    return std::cout.good() ? 0 : 1;
  }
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
