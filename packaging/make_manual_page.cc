// make_manual_page TEMPLATE OUTPUT: writes kelvane(1) from its template and
// kelvane's command tree (see cli/manual_page.h). Run by the build.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/manual_page.h"
#include "cli/root_command.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_manual_page TEMPLATE OUTPUT\n";
    return 64;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  kelvane::cli::CommandTree tree;
  std::ofstream out(argv[2]);
  out << kelvane::cli::fillManualPage(page.str(), tree);
  out.close();
  if (!in || !out) {
    std::cerr << "make_manual_page: cannot read " << argv[1] << " or write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
