#pragma once
// What the device tells the host when it fails: the device printf buffer
// (one at a time, process-wide, set up for each kernel generation), its
// reading and decoding, and the dump of the device's command pools for the
// diagnostic report. The reading and the dump use streams of their own, so
// they work while the persistent grids still run (parked after an assertion).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cuda/cuda_api.h"

// Bytes of the diagnostic dump: raid_pool_used at 0 (4 bytes, then 4 not
// written), raid_cmd_pool at 8, pjob_pool at 4,210,696.
inline constexpr size_t kGpuDiagDumpBytes = 140525600;
inline constexpr size_t kGpuDiagCmdPoolOffset = 8;
inline constexpr size_t kGpuDiagParityPoolOffset = 4210696;

// Allocates and clears a 65,536-byte printf buffer and hands it to the device
// (globalPrintfBuffer, printfBufferPtr, printfBufferLength); the CUDA error.
// Called while no kernel runs.
cudaError_t setup_gpu_printf_buffer();
// Frees it (after the generation's kernels have ended).
void free_gpu_printf_buffer();
// The device address of the buffer, 0 when none.
uint64_t gpu_printf_buffer();

// Logs, one error line each, every device printf record written since the last call.
void get_gpu_assert_info();

// Decodes the records of [from, to) of the ring [start, end) into `lines`,
// wrapping from the end to the start, reading each 256-byte record on `stream`.
// Stops at a record that is not one (wrong magic, format offset 256 or more)
// and after a damaged one; at most one ring's worth of records. `prefix` starts
// each line "[block, thread]: "; `clear` zeroes each record read on the
// device. The number of records decoded.
int read_gpu_printf_records(std::vector<std::string>& lines, bool prefix, bool clear, uint64_t start, uint64_t end,
                            uint64_t from, uint64_t to, cudaStream_t stream);
// One 256-byte record's text; false when the record is damaged or none
// (the text then says what it could).
bool format_gpu_printf_record(const uint8_t* record, bool prefix, std::string& line);

// Copies the device's RAID command pool and parity-job pool into `buffer`
// (kGpuDiagDumpBytes); 0, or -1 after logging which copy failed.
int dump_gpu_diag(uint8_t* buffer, size_t size);
