#pragma once
// What host code includes to call CUDA. Built with nvcc, or with KOVEX_REAL_CUDA
// for a GPU build, these are the toolkit's own headers; otherwise our own
// declarations of the same names, served by the CPU device of this directory.
#if defined(__CUDACC__) || defined(KOVEX_REAL_CUDA)
#include <cuda.h>
#include <cuda_runtime.h>
#else
#include "platform/cuda/cuda_decls.h"
#endif
