// The GPU device's event list. Only the GPU engine's header is included here.
#include "server/cc/cc_event_list.h"

#include "server/gpu/gpu_device.h"

int GpuCCEventList::fetch_event_list(uint32_t* count, const uint64_t** items) {
  return gpu_.fetch_event_list(count, items);
}

int GpuCCEventList::clear_event_list(uint32_t count) { return gpu_.clear_event_list(count); }
