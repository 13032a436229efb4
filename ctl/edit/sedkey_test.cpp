// The key file: what is trimmed, what is kept, and that a bad line adds
// nothing and shows nothing of itself.
#include <gtest/gtest.h>

#include "ctl/edit/sedkey.h"
#include "ctl/tests/harness.h"

namespace kovexctl::testing {
namespace {

std::string key_of(const kxapi::SedConfig& c, const std::string& guid) {
  return c.key_map().at(guid).range_key().at(0);
}

TEST(KeyFile, BlanksAroundTheGuidTheCommaAndTheLineEndsOnly) {
  TempRoot root;
  root.WriteFile("k", " \tnqn.a  ,  pass word 1  \r\nnaa.b,x\n\r\n   \nt10.c,\nnaa.b,  y z\n");
  kxapi::SedConfig c;
  ASSERT_FALSE(ReadSedKey((root.path() / "k").string(), &c));
  EXPECT_EQ(c.key_map_size(), 3);
  EXPECT_EQ(key_of(c, "nqn.a"), "pass word 1");
  EXPECT_EQ(key_of(c, "naa.b"), "y z");  // the later line wins
  EXPECT_EQ(key_of(c, "t10.c"), "");
}

TEST(KeyFile, ABadLineAddsNothing) {
  TempRoot root;
  struct Case {
    std::string text, error;
  } cases[] = {
      {"nqn.a,k1\nnqn.b k2\n", "Invalid format in line 2"},
      {"nqn.a,k1\n\nnqn.b,k,2\n", "Invalid format in line 3"},
      {"k1,nqn.a\n", "Invalid GUID in line 1"},
      {"NQN.a,k1\n", "Invalid GUID in line 1"},
  };
  for (const auto& cs : cases) {
    root.WriteFile("k", cs.text);
    kxapi::SedConfig c;
    Err e = ReadSedKey((root.path() / "k").string(), &c);
    ASSERT_TRUE(e) << cs.text;
    EXPECT_EQ(e->message, cs.error);
    EXPECT_EQ(c.key_map_size(), 0);
  }
  kxapi::SedConfig c;
  const std::string none = (root.path() / "none").string();
  EXPECT_EQ(ReadSedKey(none, &c)->message, "open " + none + ": no such file or directory");
  EXPECT_EQ(ReadSedKey(root.path().string(), &c)->message, "read " + root.path().string() + ": is a directory");
}

}  // namespace
}  // namespace kovexctl::testing
