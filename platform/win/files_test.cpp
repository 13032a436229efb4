// Files under the root, the path map, share modes, pipes, the process runner
// and the fault knobs.
#include <cstring>
#include <fstream>
#include <future>
#include <tuple>
#include <thread>

#include "platform/win/shlobj.h"
#include "platform/win/sim.h"
#include "platform/win/test_fixture.h"
#include "platform/win/win32.h"

namespace kxsim {
namespace {

using Files = SimTest;

// Calls the simulated Win32 functions as a program would and checks the return value, the last
// error and, for some files, what reaches the host disk under root_. Opening a file does not make
// its parent folder, so tests that write files create the folder on the host first. Command tests
// launch through CreateProcessA with a pipe as standard output, close the parent's write end,
// drain the read end and then take the exit code. A later call may overwrite the last error, so it
// is read straight after the call it belongs to or saved and put back.
TEST_F(Files, PathMapSendsWindowsAndFixedPathsUnderTheRoot) {
  // Program Files on C: loses its drive letter, while other drive paths go into a folder named
  // after the letter. The match ends at a whole folder name, so "Program FilesX" stays under /C.
  // Drive and folder match in either case, and the result takes the fixed spelling.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"C:\\Program Files\\Tessavolt\\conf\\kovex.conf", root_ + "/Program Files/Tessavolt/conf/kovex.conf"},
      {"C:/Program Files/Tessavolt/l10n/en-us.json", root_ + "/Program Files/Tessavolt/l10n/en-us.json"},
      {"c:\\program files\\x", root_ + "/Program Files/x"},
      {"C:\\Program FilesX\\y", root_ + "/C/Program FilesX/y"},
      {"C:\\Windows\\INF", root_ + "/C/Windows/INF"},
      {"D:\\data", root_ + "/D/data"},
      {"\\\\?\\C:\\long\\path", root_ + "/C/long/path"},
      {"/etc/kovex/kovex_md.conf", root_ + "/etc/kovex/kovex_md.conf"},
      {"relative/file", "relative/file"},
  };
  for (auto& c : cases) EXPECT_EQ(map_path(c.in), c.want) << c.in;
  // The second pass must recognise a path already under root_, or it would put root_ in front
  // twice.
  EXPECT_EQ(map_path(map_path("/etc/x")), map_path("/etc/x"));  // mapping twice changes nothing
}

TEST_F(Files, ProgramFilesFolderLandsInTheInstallFolder) {
  char pf[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, pf, CSIDL_PROGRAM_FILES, FALSE));
  EXPECT_STREQ(pf, "C:\\Program Files");
  std::filesystem::create_directories(root_ + "/Program Files/Tessavolt/conf");
  std::string path = std::string(pf) + "\\Tessavolt\\conf\\kovex.conf";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  // Reading back through a host stream bypasses the map, so a write to the wrong place cannot be
  // hidden by a read from the same wrong place.
  std::ifstream in(root_ + "/Program Files/Tessavolt/conf/kovex.conf");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "abc");
}

TEST_F(Files, OpenErrorsAreTheWindowsCodes) {
  EXPECT_EQ(CreateFileA("C:\\none.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // CREATE_ALWAYS can make the file but not its folder, hence the path error and not the file
  // error.
  EXPECT_EQ(CreateFileA("C:\\nodir\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A drive that is not there counts as a missing file, not a missing path.
  EXPECT_EQ(CreateFileA("\\\\.\\PHYSICALDRIVE9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, ShareModesRefuseConflictingOpeners) {
  std::filesystem::create_directories(root_ + "/C");
  // The standard-output log: read and write access, sharing only reading.
  HANDLE a = CreateFileA("C:\\log.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // This open asks for write access, which the first handle does not share, so it is refused
  // although both share reading.
  HANDLE b = CreateFileA("C:\\log.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Sharing is checked both ways: the first handle allows reading, and this one must in turn
  // accept the write access the first already holds.
  HANDLE r = CreateFileA("C:\\log.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);  // a reader that lets others write may come in
  CloseHandle(r);
  CloseHandle(a);
  // With the first handle closed the open succeeds, yet OPEN_ALWAYS on an existing file still sets
  // a last error. Success is therefore judged by the handle.
  b = CreateFileA("C:\\log.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(b);
}

TEST_F(Files, ReadsAndWritesAtOffsets) {
  std::filesystem::create_directories(root_ + "/C");
  HANDLE h = CreateFileA("C:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // The OVERLAPPED gives the position of the write. Three bytes at 8192 end the file at 8195,
  // though nothing was written before them.
  ov.Offset = 8192;
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "xyz", 3, &n, &ov));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 8195);
  // One byte into "xyz": the read below asks for 8 bytes and gets 8195 - 8193 = 2.
  EXPECT_EQ(SetFilePointer(h, 8193, nullptr, FILE_BEGIN), 8193u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(buf, 2), "yz");
  // At the end of a file a read succeeds with zero bytes, whereas a pipe without writers fails
  // with ERROR_BROKEN_PIPE.
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  CloseHandle(h);
  // The first close took the handle away, so a second is an error.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, FaultKnobFailsTheNextCallsWithTheChosenError) {
  std::filesystem::create_directories(root_ + "/C");
  // The next two CreateFileA calls whose path contains "victim" fail with the given error.
  fail_next("CreateFileA", 2, ERROR_ACCESS_DENIED, "victim");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CreateFileA("C:\\victim", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  HANDLE other = CreateFileA("C:\\other", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);  // the match keeps other paths out
  CloseHandle(other);
  HANDLE h = CreateFileA("C:\\victim", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);  // the third call passes
  CloseHandle(h);
  // Failed calls count too: two refused, one for the other path and the one that passes.
  EXPECT_EQ(call_count("CreateFileA"), 4u);

  // A count of -1 does not run out; the calls fail until clear_faults.
  fail_next("QueryPerformanceCounter", -1, ERROR_INVALID_FUNCTION);
  LARGE_INTEGER c;
  EXPECT_FALSE(QueryPerformanceCounter(&c));
  EXPECT_FALSE(QueryPerformanceCounter(&c));
  clear_faults();
  EXPECT_TRUE(QueryPerformanceCounter(&c));
}

// os_exec's way of running a command: a pipe for its output, read to the end.
static std::string run(const std::string& cmd, BOOL* launched, DWORD* exit_code = nullptr) {
  // TRUE makes the pipe ends inheritable, which the child needs to write to its end.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd, wr;
  EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a writable command line, so it gets a copy of the const text.
  std::string line = cmd;
  *launched = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Saved here because the closes and reads below may change it; callers check it after a failed
  // launch.
  DWORD err = GetLastError();
  // Must come before the reads: while the parent holds a write end, the pipe never reports its end
  // and the loop would hang.
  CloseHandle(wr);
  std::string out;
  if (*launched) {
    char buf[64];
    DWORD n;
    while (ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n) out.append(buf, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    // Waiting comes after draining, since a child blocked on a full pipe would not end.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    if (exit_code) GetExitCodeProcess(pi.hProcess, exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(rd);
  SetLastError(err);
  return out;
}

TEST_F(Files, ProcessRunnerPlaysCannedResultsAndNeverStartsAProgram) {
  BOOL ok;
  run("dmsetup remove kovex-cache", &ok);
  EXPECT_FALSE(ok);  // Windows has no dmsetup
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Starting from 99 shows that the 0 below was really stored.
  DWORD code = 99;
  EXPECT_EQ(run("cmd.exe /c diskperf.exe -N >nul 2>&1", &ok, &code), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(code, 0u);

  std::string big(10000, 'x');  // more than a pipe of 64-byte reads at once
  // The key is matched without regard to case and against the start of a longer command line. The
  // exit code 3 comes back with the output.
  set_command_result("wmic diskdrive", {0, big, 3, {}});
  EXPECT_EQ(run("WMIC diskdrive get serialnumber", &ok, &code), big);
  EXPECT_EQ(code, 3u);

  run("rm -rf /", &ok);
  EXPECT_FALSE(ok);  // no rule: an unknown program is not found

  auto j = command_journal();
  // Failed launches are recorded too, in call order, so index 3 is the rm command.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].command_line, "dmsetup remove kovex-cache");
  EXPECT_EQ(j[1].command_line, "cmd.exe /c diskperf.exe -N >nul 2>&1");
  EXPECT_EQ(j[3].launch_error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Starts "talker" with its standard output on a new pipe (inheritable or
// not); the parent's write end is closed again.
static PROCESS_INFORMATION start_talker(bool inheritable, HANDLE* rd) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE wr;
  // Without attributes the pipe ends are not inheritable. CreateProcessA is told to inherit in
  // both cases, so this choice alone decides whether the child can write.
  EXPECT_TRUE(CreatePipe(rd, &wr, inheritable ? &sa : nullptr, 0));
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  std::string line = "talker";
  EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(wr);
  // The caller must close both handles in pi as well as *rd.
  return pi;
}

// A pipe holds 64 KiB and the child writes while it runs: it ends only once
// the reader has taken what does not fit, so waiting for it before reading
// waits for ever, as on Windows; with less output it ends on its own.
TEST_F(Files, AChildWithMoreOutputThanThePipeHoldsEndsOnlyOnceItIsRead) {
  // The first size fills the pipe exactly; the second is one byte over.
  for (size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}}) {
    set_command_result("talker", {0, std::string(size, 'x'), 7, {}});
    HANDLE rd;
    PROCESS_INFORMATION pi = start_talker(true, &rd);
    if (size <= 64 * 1024) {
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    } else {
      // The one byte that does not fit keeps the child alive. The wait has a limit because an
      // endless one would hang here.
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    std::string out;
    char buf[4096];
    DWORD n;
    while (ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n) out.append(buf, n);
    EXPECT_EQ(out.size(), size);
    // Draining made room for the last byte, so the child can now end.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(rd);
  }
  // A handle that is not inherited gives the child no output at all.
  set_command_result("talker", {0, "hello", 0, {}});
  HANDLE rd;
  PROCESS_INFORMATION pi = start_talker(false, &rd);
  char buf[16];
  DWORD n = 0;
  // The parent closed its write end and the child got none, so the read fails at once instead of
  // waiting.
  EXPECT_FALSE(ReadFile(rd, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
}

// A writer into a full pipe waits for room; once the reader is gone it fails.
TEST_F(Files, APipeWriterWaitsForRoomAndFailsWithoutAReader) {
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  // 64 KiB fit and the other 36 KiB must wait.
  std::string big(100 * 1024, 'y');
  auto writer = std::async(std::launch::async, [&] {
    DWORD n = 0;
    BOOL ok = WriteFile(wr, big.data(), static_cast<DWORD>(big.size()), &n, nullptr);
    return std::make_pair(ok, n);
  });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Taking 40 KiB leaves 60 KiB of the 100, which fits, so the writer can finish.
  std::string got(40 * 1024, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(rd, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  EXPECT_EQ(n, got.size());
  auto [ok, written] = writer.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, big.size());
  // 60 KiB are still in the pipe, so this second write has room for 4 KiB and then blocks.
  auto blocked = std::async(std::launch::async, [&] {
    DWORD k = 0;
    BOOL r = WriteFile(wr, big.data(), static_cast<DWORD>(big.size()), &k, nullptr);
    // The last error belongs to the thread, so it is fetched inside the writer.
    return std::make_tuple(r, k, GetLastError());
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Closing the read end must wake the blocked writer.
  CloseHandle(rd);
  auto [r, k, err] = blocked.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_LT(k, big.size());
  CloseHandle(wr);
}

TEST_F(Files, SleepAndTimeOutsRunOnTheScaledClock) {
  // At 1000 the 2000 ms sleep and the 1000 ms wait take about 3 ms of real time.
  set_time_scale(1000.0);
  auto t0 = std::chrono::steady_clock::now();
  LARGE_INTEGER a, b, f;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  Sleep(2000);
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_TIMEOUT);
  QueryPerformanceCounter(&b);
  // The generous limit allows for a slow machine but is still half of the unscaled 3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_GE((b.QuadPart - a.QuadPart) / f.QuadPart, 3);  // three simulated seconds went by
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // manual reset stays signalled
  CloseHandle(e);
}

TEST_F(Files, ModuleFileNameTruncatesLikeWindows) {
  char full[4096];
  DWORD n = GetModuleFileNameA(nullptr, full, sizeof(full));
  ASSERT_GT(n, 4u);
  EXPECT_EQ(std::strlen(full), n);
  char small[4];
  // A return equal to the buffer size means the name was cut: three characters and the terminator.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[3], 0);
  WCHAR w[4096];
  EXPECT_EQ(GetModuleFileNameW(nullptr, w, 4096), n);
}

TEST_F(Files, TextConversionRoundTripsUtf8) {
  const char* s = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
  // Length -1 includes the terminator, and the null buffer asks for the needed size.
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n), n);
  EXPECT_EQ(w.size(), 8u);  // 6 code points, one of them a surrogate pair, and the terminator
  char back[32];
  int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, back, sizeof(back), nullptr, nullptr);
  // 11 bytes of text (2 + 2 + 2 + 1 + 4) and the terminator make 12.
  EXPECT_EQ(m, static_cast<int>(std::strlen(s)) + 1);
  EXPECT_STREQ(back, s);
}

}  // namespace
}  // namespace kxsim
