/*
 * Checks the text of an identity map: a line "id id 1" maps one id to itself, repeats are dropped,
 * and ids past the limit are cut from the end.
 */
#include "platform/owner_namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(OwnerNamespace, TheMapKeepsTheFirstDistinctIdsInTheirOrder) {
  struct Case {
    std::vector<unsigned> ids;
    std::size_t most;
    std::string lines;
  };
  std::vector<unsigned> many = {0, 1000};
  // 41 distinct ids in all, more than the limit lets through.
  for (unsigned gid = 1; gid < 40; ++gid) many.push_back(gid);
  std::string first32 = "0 0 1\n1000 1000 1\n";
  // Two lines above plus gids 1 to 30 make 32, so the case holds only while kMostOwnerGids is 32.
  for (unsigned gid = 1; gid <= 30; ++gid)
    first32 += std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  const Case cases[] = {
      {{0, 1000}, 340, "0 0 1\n1000 1000 1\n"},
      {{1000, 0, 1000, 0}, 340, "1000 1000 1\n0 0 1\n"},  // one line an id
      {{0, 0}, 340, "0 0 1\n"},                           // the owner is root
      {many, kMostOwnerGids, first32},                    // the owner's come first, however many
      {{}, 340, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(identityMapLines(c.ids, c.most), c.lines);
}

}  // namespace
}  // namespace kelvane
