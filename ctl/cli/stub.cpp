/*
 * Turns a StubFamily description into a command tree in which each leaf has its flags but runs
 * NotAvailableYet, with all flag values kept in one storage object owned through the family's
 * state.
 */
#include "ctl/cli/stub.h"

#include <deque>

#include "ctl/kxutils/gate.h"

namespace kovexctl {

namespace {
struct StubStorage {
  // Flags keep pointers to these elements. A deque leaves existing elements in place when it grows
  // at the end; a vector could move them, and vector<bool> has no bool to point to.
  std::deque<bool> bools;
  std::deque<std::string> texts;
  std::deque<int32_t> ints;
  std::deque<std::vector<std::string>> lists;
};
}  // namespace

std::unique_ptr<Command> NewStubFamily(const StubFamily& def) {
  auto store = std::make_shared<StubStorage>();
  auto family = NewCommand(def.name, def.aliases, def.name, def.short_help, def.long_help);
  if (def.gated) family->persistent_pre_run = CommonCheck;
  family->state = store;
  for (const StubLeaf& l : def.leaves) {
    auto leaf = NewCommand(l.name, l.aliases, l.use, l.short_help, l.short_help);
    for (const StubFlag& f : l.flags) {
      switch (f.kind) {
        case Flag::Kind::Bool:
          leaf->flags.push_back(BoolFlag(f.name, f.shorthand, &store->bools.emplace_back(), f.help));
          break;
        case Flag::Kind::Text:
          leaf->flags.push_back(
              TextFlag(f.name, f.shorthand, &store->texts.emplace_back(), f.default_text, f.help));
          break;
        case Flag::Kind::Int32:
          // default_text must hold a decimal number for an Int32 flag: std::stoi throws on an
          // empty text, which is the StubFlag default.
          leaf->flags.push_back(Int32Flag(f.name, f.shorthand, &store->ints.emplace_back(),
                                          std::stoi(f.default_text), f.help));
          break;
        case Flag::Kind::TextList:
          leaf->flags.push_back(
              TextListFlag(f.name, f.shorthand, &store->lists.emplace_back(), f.help));
          break;
      }
    }
    leaf->run = NotAvailableYet();
    family->add(std::move(leaf));
  }
  return family;
}

}  // namespace kovexctl
