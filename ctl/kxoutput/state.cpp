/*
 * Turns drive and group records into the texts shown for state, progress and status. The enum
 * value gives the state name without its prefix, and the state then decides whether progress and
 * status are filled or left empty. One template serves both drive message types and another both
 * group types, so each pair follows the same rules.
 */
#include "ctl/kxoutput/state.h"

#include <limits>

#include <fmt/format.h>

namespace kovexctl {

// Cuts through the first underscore only: "PDS_UNCONFIGURED_GOOD" gives "UNCONFIGURED_GOOD". A
// name without one is returned whole.
std::string TransformState(const std::string& name) {
  const size_t us = name.find('_');
  if (us == std::string::npos) return name;
  return name.substr(us + 1);
}

namespace {

// An unknown value prints as its number, as the generated names would.
template <typename NameFn>
std::string enum_text(int value, bool valid, NameFn name) {
  // Checked first because protobuf's generated name function gives an empty string for an unknown
  // value.
  if (!valid) return std::to_string(value);
  return TransformState(name());
}

}  // namespace

std::string PDStateName(int v) {
  return enum_text(v, kxapi::PhysicalDriveState_IsValid(v), [&] {
    return kxapi::PhysicalDriveState_Name(static_cast<kxapi::PhysicalDriveState>(v));
  });
}
std::string DGStateName(int v) {
  return enum_text(v, kxapi::DriveGroupState_IsValid(v), [&] {
    return kxapi::DriveGroupState_Name(static_cast<kxapi::DriveGroupState>(v));
  });
}
std::string DGModeName(int v) {
  return enum_text(v, kxapi::DriveGroupMode_IsValid(v), [&] {
    return kxapi::DriveGroupMode_Name(static_cast<kxapi::DriveGroupMode>(v));
  });
}

std::string PercentText(uint64_t cur, uint64_t end) {
  // Divided as doubles, so an end of 0 gives NaN or infinity, where integer division would be
  // undefined. Both inputs are unsigned, so -Inf cannot arise.
  const double p = static_cast<double>(cur) / static_cast<double>(end) * 100;
  // Go prints NaN and infinities as NaN, +Inf, -Inf.
  if (p != p) return "NaN%";
  if (p == std::numeric_limits<double>::infinity()) return "+Inf%";
  return fmt::format("{:2.2f}%", p);
}

namespace {

template <typename PD>
StateTexts pd_state(const PD& pd) {
  StateTexts t;
  t.state = PDStateName(pd.state());
  // Outside a rebuild, progress and status stay empty.
  if (pd.state() != kxapi::PDS_REBUILD) return t;
  t.progress = PercentText(pd.rebuild_cur_pos(), pd.rebuild_end_pos());
  switch (pd.dg_state()) {
    case kxapi::DGS_RECOVERY:
      t.status = pd.dg_id() == pd.rebuilding_dg_id() ? "in-progress" : "pending";
      break;
    case kxapi::DGS_FAILED:
    case kxapi::DGS_RESCUE:
      t.status = "failed";
      break;
    case kxapi::DGS_RESYNC:
      t.status = "pending";
      break;
    default:
      t.status = "in-progress";
      break;
  }
  return t;
}

template <typename DG>
StateTexts dg_state(const DG& dg) {
  StateTexts t;
  t.state = DGStateName(dg.state());
  // The marker is added in any state: both flags turn OPTIMAL into "OPTIMAL(cc!)".
  if (dg.cc_running() || dg.cc_error()) {
    t.state += "(";
    if (dg.cc_running()) t.state += "cc";
    if (dg.cc_error()) t.state += "!";
    t.state += ")";
  }
  // Only the group being rebuilt is in progress; others wait. The switch uses this for three
  // states, and recovery leaves progress empty.
  const std::string status = dg.dg_id() == dg.rebuilding_dg_id() ? "in-progress" : "pending";
  switch (dg.state()) {
    case kxapi::DGS_RECOVERY:
      t.status = status;
      break;
    case kxapi::DGS_INIT:
    case kxapi::DGS_RESYNC:
      t.progress = PercentText(dg.sync_cur_pos(), dg.sync_end_pos());
      t.status = status;
      break;
    default:
      break;
  }
  return t;
}

}  // namespace

StateTexts GetPDIState(const kxapi::PhysicalDriveInfo& pd) { return pd_state(pd); }
StateTexts GetPDAState(const kxapi::PhysicalDriveAbstract& pd) { return pd_state(pd); }
StateTexts GetDGIState(const kxapi::DriveGroupInfo& dg) { return dg_state(dg); }
StateTexts GetDGAState(const kxapi::DriveGroupAbstract& dg) { return dg_state(dg); }

}  // namespace kovexctl
