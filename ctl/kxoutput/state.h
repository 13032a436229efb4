// State texts of drives and drive groups, with rebuild and initialisation
// progress.
#pragma once

#include <string>

#include "kovexapi.pb.h"

namespace kovexctl {

struct StateTexts {
  std::string state;
  std::string progress;
  std::string status;
};

// The part of an enumeration value's name after its first underscore:
// PDS_UNCONFIGURED_GOOD gives UNCONFIGURED_GOOD.
std::string TransformState(const std::string& name);
std::string PDStateName(int value);   // TransformState of the PhysicalDriveState name
std::string DGStateName(int value);   // of the DriveGroupState name
std::string DGModeName(int value);    // of the DriveGroupMode name

StateTexts GetPDIState(const kxapi::PhysicalDriveInfo& pd);
StateTexts GetPDAState(const kxapi::PhysicalDriveAbstract& pd);
StateTexts GetDGIState(const kxapi::DriveGroupInfo& dg);
StateTexts GetDGAState(const kxapi::DriveGroupAbstract& dg);

// "%2.2f%%" of cur / end * 100; a zero end gives the division's own result.
std::string PercentText(uint64_t cur, uint64_t end);

}  // namespace kovexctl
