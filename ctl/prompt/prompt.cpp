/*
 * Asks questions on the context's error stream and reads each answer as one line from its input
 * stream. The menus and the yes/no question loop until an answer is usable or the input ends. The
 * secret read works directly on a file descriptor instead: it saves the terminal mode, lets a
 * guard install signal handlers, then switches echo off. Guard and handlers share the mode and
 * descriptor through globals, so only one secret read may run at a time.
 */
#include "ctl/prompt/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <istream>
#include <set>

#include <fmt/format.h>

#include "ctl/cli/context.h"
#include "ctl/common/text.h"

namespace kovexctl {

namespace {

// False means no line could be read. A last line without a line end still counts as an answer, and
// one trailing carriage return is dropped so that CRLF input compares like plain text.
bool read_answer(Ctx& ctx, std::string* line) {
  ctx.err().flush();
  if (!std::getline(*ctx.io.in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "1,3-4 7" as option numbers from 1; nothing for a malformed answer.
std::optional<std::vector<size_t>> option_numbers(const std::string& answer, size_t count) {
  std::string items = answer;
  std::replace(items.begin(), items.end(), ',', ' ');
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < items.size()) {
    const size_t b = items.find_first_not_of(' ', pos);
    if (b == std::string::npos) break;
    const size_t e = items.find(' ', b);
    // For "1,3-4 7" the words are "1", "3-4" and "7"; repeated separators yield no empty words.
    words.push_back(items.substr(b, e == std::string::npos ? std::string::npos : e - b));
    pos = e == std::string::npos ? items.size() : e;
  }
  if (words.empty() || count == 0) return std::nullopt;
  auto ids = ExpandRangeIdListArgs(words, 1, static_cast<uint32_t>(count));
  if (!ids) return std::nullopt;
  std::vector<size_t> out;
  for (uint32_t id : *ids) out.push_back(id - 1);
  return out;
}

}  // namespace

Parsed<size_t> SelectOne(Ctx& ctx, const std::string& message, const std::vector<std::string>& options,
                         size_t default_index) {
  using R = Parsed<size_t>;
  if (options.empty()) return R::Fail(kPromptNoOptions);
  // A default past the end falls on the last option: 9 with three options becomes index 2. The
  // test for no options must come first, or size() - 1 would wrap.
  default_index = std::min(default_index, options.size() - 1);
  ctx.err() << "? " << message << "\n";
  for (size_t i = 0; i < options.size(); ++i) ctx.err() << fmt::format("  {:>2}) {}\n", i + 1, options[i]);
  for (;;) {
    ctx.err() << fmt::format("Enter a number (1-{}) [{}]: ", options.size(), default_index + 1);
    std::string line;
    if (!read_answer(ctx, &line)) return R::Fail(kPromptEOF);
    line = TrimSpace(line);
    if (line.empty()) return default_index;
    auto n = ParseUnsignedInt(line, 32);
    if (n && *n >= 1 && *n <= options.size()) return static_cast<size_t>(*n - 1);
    ctx.err() << fmt::format("Please enter a number from 1 to {}.\n", options.size());
  }
}

Parsed<std::vector<size_t>> SelectMany(Ctx& ctx, const std::string& message,
                                       const std::vector<std::string>& options, size_t page_size) {
  using R = Parsed<std::vector<size_t>>;
  if (options.empty()) return R::Fail(kPromptNoOptions);
  page_size = std::max<size_t>(page_size, 1);
  // Rounds up: 10 options at 4 a page give (10 + 3) / 4 = 3 pages, the last one showing options 9
  // and 10.
  const size_t pages = (options.size() + page_size - 1) / page_size;
  // Keeps the choice across page turns, and its ordering sorts the result whatever the order of
  // entry.
  std::set<size_t> chosen;
  size_t page = 0;
  ctx.err() << "? " << message << "\n";
  for (;;) {
    const size_t first = page * page_size;
    const size_t last = std::min(options.size(), first + page_size);
    for (size_t i = first; i < last; ++i) {
      ctx.err() << fmt::format("  [{}] {:>2}) {}\n", chosen.count(i) ? "x" : " ", i + 1, options[i]);
    }
    if (pages > 1) ctx.err() << fmt::format("  (page {} of {}: n next page, p previous page)\n", page + 1, pages);
    ctx.err() << "Numbers to select or unselect (for example 1,3-4), Enter when done: ";
    std::string line;
    if (!read_answer(ctx, &line)) return R::Fail(kPromptEOF);
    line = TrimSpace(line);
    if (line.empty()) break;
    const std::string word = lower(line);
    // With a single page, n and p are not commands and go on to the number parser.
    if (word == "n" && pages > 1) {
      page = (page + 1) % pages;
      continue;
    }
    if (word == "p" && pages > 1) {
      // Adding pages first keeps the unsigned value from wrapping: from page 0 of 3, (0 + 3 - 1) %
      // 3 = 2.
      page = (page + pages - 1) % pages;
      continue;
    }
    auto nums = option_numbers(line, options.size());
    if (!nums) {
      ctx.err() << fmt::format("Please enter option numbers from 1 to {}.\n", options.size());
      continue;
    }
    for (size_t n : *nums) {
      if (!chosen.erase(n)) chosen.insert(n);
    }
  }
  return std::vector<size_t>(chosen.begin(), chosen.end());
}

Parsed<bool> Confirm(Ctx& ctx, const std::string& message, bool default_yes) {
  for (;;) {
    ctx.err() << "? " << message << (default_yes ? " (Y/n) " : " (y/N) ");
    std::string line;
    if (!read_answer(ctx, &line)) return Parsed<bool>::Fail(kPromptEOF);
    const std::string a = lower(TrimSpace(line));
    if (a.empty()) return default_yes;
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    ctx.err() << "Please answer y or n.\n";
  }
}

// Spaces are kept and an empty line is a valid answer, unlike in the prompts that trim.
Parsed<std::string> Input(Ctx& ctx, const std::string& message) {
  ctx.err() << "? " << message << " ";
  std::string line;
  if (!read_answer(ctx, &line)) return Parsed<std::string>::Fail(kPromptEOF);
  return line;
}

namespace {

// The console mode to put back should a signal end the process mid-read.
int g_secret_fd = -1;
struct termios g_secret_saved;
constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// Restricted to async-signal-safe calls. With the default action back in place, raising the signal
// again ends the process by that same signal, which its parent can see in the exit status.
extern "C" void restore_console_and_die(int sig) {
  if (g_secret_fd >= 0) ::tcsetattr(g_secret_fd, TCSANOW, &g_secret_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class QuietConsole {
 public:
  QuietConsole(int fd, const termios& saved) {
    // The mode is stored before the descriptor, because the handler takes a descriptor of 0 or
    // more as leave to use the mode.
    g_secret_saved = saved;
    g_secret_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restore_console_and_die;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &sa, &old_[i]);
  }
  // The mode goes back before the old handlers do, so a signal in between cannot end the process
  // with echo still off.
  ~QuietConsole() {
    ::tcsetattr(g_secret_fd, TCSANOW, &g_secret_saved);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &old_[i], nullptr);
    g_secret_fd = -1;
  }

 private:
  struct sigaction old_[std::size(kRestoreSignals)];
};

// Removes the last character typed, a whole UTF-8 sequence.
void erase_last(std::string& s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    // Continuation bytes have the top bits 10: for C3 A9, A9 is dropped and the loop goes on, then
    // C3 is dropped and ends it.
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

Parsed<std::string> ReadSecretLine(int fd) {
  using R = Parsed<std::string>;
  termios saved{};
  if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return R::Fail("not a console");
  termios quiet = saved;
  // No echo, no line editing, no signals from the keyboard (Ctrl-C is read
  // as a character, so the mode is always put back), carriage return kept.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // Built before the mode changes, so each return below, even the one for a failed switch, puts
  // the saved mode and handlers back.
  QuietConsole guard(fd, saved);
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return R::Fail("not a console");
  std::string key;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 0x04) {  // end of input
      if (key.empty()) return R::Fail("no input");
      return key;
    }
    // Enter alone gives an empty key as a success, whereas Ctrl-D with nothing typed fails.
    if (c == '\r') return key;
    if (c == '\n') continue;
    if (c == 0x03) return R::Fail("interrupt");
    if (c == 0x7F || c == 0x08) {
      erase_last(key);
      continue;
    }
    key.push_back(c);
  }
}

}  // namespace kovexctl
