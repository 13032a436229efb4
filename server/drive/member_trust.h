#pragma once
// Member trust: when a member drive may serve reads, and every event that
// changes that. This is the rule's one home. The drive model follows the
// table below; the worker, the GPU thread, the device-event handlers, the
// stop path, the requests that change members, the hot-spare swap and the
// replace ask it (through the drive's operations) instead of setting flags.
//
// The rule. A member serves reads of a row only while it holds every block
// acknowledged for that row. A member that missed a write is out until a
// pass has written it up to the end: its rebuild position is the only way
// back in (rows below it are held, rows from it on are not). Its loss is on
// record in the stored configuration before the write that depended on it
// is answered.
//
// What is stored (as it always was): the member's flags and its rebuild
// position. PDF_USED: a member; PDF_DEGRADED: it holds nothing from its
// rebuild position on (0: nothing at all); PDF_ERROR: failed; PDF_DISABLED:
// offline. MISSING is not stored, so a member that goes away while its group
// runs on carries PDF_DEGRADED from that moment: its record never says it
// holds what it may miss while it is away.
//
// The states (derive_pd_state, first match): OFFLINE (DISABLED), FAILED
// (USED+ERROR), REBUILD at its position (USED+DEGRADED), ONLINE (USED);
// UNCONFIGURED_BAD, HOTSPARE, UNCONFIGURED_GOOD outside a group; and
// MISSING, which only a removal enters and only an arrival leaves.
//
// What the kernels are told: each member's condition word and rebuild
// position in the shared page at every state refresh (a 3 or 6 the kernels
// wrote there is their report and is kept until it is taken), the group's
// slot at each publication (a member in use is 1 online or 5 rebuilding,
// anything else is a hole the level tolerates or not), and the
// loss-recorded bits (loss_on_record).
//
//   event                            taken by                             member afterwards
//   -------------------------------  -----------------------------------  -----------------------------------
//   kernels' report 3 (lost writes)  take_kernel_report: marker BAD       FAILED, +DEGRADED from 0
//   kernels' report 6 (drive gone)   take_kernel_report: remove_member    MISSING, +DEGRADED from 0 when
//                                                                           its group runs on without it
//   removal (disk or driver event)   remove_member                        the same
//   removal (hung SMART read,        hot_remove; the kick's publication   the same, at that publication
//     failed reset or doorbell)
//   arrival of a missing member      reports taken first; hot_plug        REBUILD from 0 (FAILED with ERROR,
//                                                                           OFFLINE with DISABLED; only a
//                                                                           member in use is armed)
//   arming before a launch (its      the GPU thread; the slots are        MISSING, out of the generation
//     controller not disabled or       published and committed again        before it starts, its doorbell
//     reset)                           before the launch                    queued to go back
//   arrival of a present member      reports taken first; removal, then   as the two lines above
//     (its removal was missed)         arrival, nothing published between
//   return: marker ONLINE or GOOD    set_marker                           REBUILD from 0 when marked (ONLINE
//                                                                           when not: it missed nothing)
//   marker OFFLINE                   set_marker                           OFFLINE, position 0; +DEGRADED at
//                                                                           the publication the request kicks
//   marker BAD on a member in use    set_marker                           FAILED, +DEGRADED from 0 at once
//   publication of a running group   mark_degraded_if_unused              not in use: +DEGRADED from 0
//     (a group that cannot run marks nobody: no write can be answered
//     without its last members, so they miss nothing)
//   rebuild progress                 update_rebuild_progress              REBUILD, its position raised
//   rebuild pass at its end          rebuild_completes, finish_rebuild    ONLINE (not with a report unread)
//   resync or initialisation end     complete_sync                        unchanged: a rebuilding member keeps
//                                                                           its position, the group recovers
//   check end (however it ends)      -                                    unchanged: a check moves no member
//   spare swap, replace              swap_pd, replace_pd (bind rebuild)   new member REBUILD from 0; old one
//                                                                           leaves the group
//   orderly stop                     reports taken once the last          as its reports say; DGF_DIRTY goes
//                                      generation has drained               only with the commit after that
//   start                            stored flags and position            as stored; MISSING when away
//                                                                           (marked at the first publication)
//   crash                            as start; every loss was on record   as stored; a dirty group resyncs
//                                      before its write was answered        its readable members first (a
//                                                                           parity group with a member out
//                                                                           fails: a write hole)
//
// Loss on record: bit i of IPCPage::loss_recorded is raised by a commit that
// succeeded when the configuration file it wrote holds the member at
// instance i of a running group as holding nothing acknowledged (failed,
// missing, offline, rebuilding from 0, no longer the group's). A rebuilding
// member with a position does not count: the file still trusts it below
// that position, so a write it lost waits until its failure is on record.
// A commit that saves such a position (or otherwise stops holding a member
// as holding nothing) lowers the member's bit before it writes the file.
//
// Holes not on record: a generation may start without a member whose loss
// the file does not hold yet (the commit that would record it failed). The
// group's bit in IPCPage::holes_unrecorded holds every write of the group
// until a commit has put that loss on record; a save that keeps failing
// fails them at the members' time-out, and the file never trusts a member
// an answered write did not reach.
#include <cstdint>

#include "kovexapi.pb.h"
#include "server/drive/drive_links.h"

class KovexDriveGroup;
class KovexPhysicalDrive;

// The state the flags give (MISSING is not a flag).
int32_t derive_pd_state(uint32_t flags);

// A member goes away (removal, or the kernels' report that it is gone):
// hot_remove, and when it was in use and its group runs on without it, it
// holds nothing from now on (mark_members_out_of_use), not only from the
// next publication (an arrival may come first). hot_remove's result.
int remove_member(KovexPhysicalDrive& pd, KovexDriveGroup* group);

// The kernels' unread report about a member in use: kPDConditionFailed,
// kPDConditionMissing, or 0. (A member in use has condition 1 or 5, so a 3
// or a 6 in its word is the kernels'.)
uint32_t kernel_report(const KovexPhysicalDrive& pd);

// Takes the report: a failure marks the drive bad and republishes its group,
// a removal is remove_member. True when the drive left use (the caller
// copies it into its record and commits); false when nothing changed (for a
// removal that failed, *hot_remove_rc holds its result).
bool take_kernel_report(KovexPhysicalDrive& pd, KovexDriveGroup* group, uint32_t report, int* hot_remove_rc);

// The end of a rebuild pass completes a member only while it still rebuilds
// and the kernels have not reported it lost.
bool rebuild_completes(const KovexPhysicalDrive& pd);

// The stored record of a drive holds nothing acknowledged for group `dg_id`.
bool record_holds_nothing(const kxapi::PhysicalDriveConfig& rec, int32_t dg_id);

// The loss-recorded bits that the configuration `saved` allows for the
// groups running in `page`'s active slots.
uint32_t loss_on_record(const IPCPage& page, const kxapi::KovexConfig& saved);

// The groups (bit per slot) running in `page`'s active slots with a hole
// (a member neither online nor rebuilding) that `saved` does not hold as
// holding nothing; with no saved configuration known, every group with a hole.
uint32_t holes_off_record(const IPCPage& page, const kxapi::KovexConfig* saved);
