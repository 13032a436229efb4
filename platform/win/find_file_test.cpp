// Folder listing through FindFirstFileA / FindNextFileA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/test_fixture.h"
#include "platform/win/win32.h"

namespace kxsim {
namespace {

using FindFiles = SimTest;

// Lists one pattern to its end and returns the names, with "/" added to folders, while *error
// receives the error that stopped the listing. The tests build real folders under root_ and
// compare names and error together. A finished listing also ends with an error,
// ERROR_NO_MORE_FILES, so an empty result is told apart by its code.
std::vector<std::string> list(const std::string& pattern, DWORD* error) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA d{};
  HANDLE h = FindFirstFileA(pattern.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  // The first call has already filled d, so the entry is stored before asking for the next.
  do {
    names.push_back(std::string(d.cFileName) + ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  } while (FindNextFileA(h, &d));
  *error = GetLastError();
  // Closing comes after the error is read, as it could change it.
  EXPECT_TRUE(FindClose(h));
  return names;
}

TEST_F(FindFiles, ListsAFolderInNameOrderWithWildcards) {
  auto dir = std::filesystem::path(root_) / "Program Files" / "Tessavolt" / "led_conf";
  std::filesystem::create_directories(dir / "vendor b");
  std::ofstream(dir / "b.yaml") << "x";
  std::ofstream(dir / "A.yaml") << "xy";
  std::ofstream(dir / "c.txt") << "";
  DWORD err = 0;
  EXPECT_EQ(list("C:\\Program Files\\Tessavolt\\led_conf\\*", &err),
            (std::vector<std::string>{"./", "../", "A.yaml", "b.yaml", "c.txt", "vendor b/"}));
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  // Case is ignored in the match, and "." and ".." drop out.
  EXPECT_EQ(list("C:\\Program Files\\Tessavolt\\led_conf\\*.YAML", &err),
            (std::vector<std::string>{"A.yaml", "b.yaml"}));
  EXPECT_EQ(list("C:\\Program Files\\Tessavolt\\led_conf\\?.txt", &err), (std::vector<std::string>{"c.txt"}));

  WIN32_FIND_DATAA d{};
  HANDLE h = FindFirstFileA("C:\\Program Files\\Tessavolt\\led_conf\\A.yaml", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The two bytes of "xy".
  EXPECT_EQ(d.nFileSizeLow, 2u);
  EXPECT_EQ(d.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  FindClose(h);
}

TEST_F(FindFiles, MissingFolderAndNoMatchAreTheWindowsErrors) {
  std::filesystem::create_directories(std::filesystem::path(root_) / "C" / "empty");
  DWORD err = 0;
  EXPECT_TRUE(list("C:\\nowhere\\*", &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The folder exists but nothing in it matches, which is a different error from a missing folder.
  EXPECT_TRUE(list("C:\\empty\\*.yaml", &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

}  // namespace
}  // namespace kxsim
