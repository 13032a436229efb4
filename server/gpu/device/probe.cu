// Compiled only to prove that the device toolchain works for sm_89 with -rdc.
__global__ void kovex_probe_kernel(unsigned *out) { out[threadIdx.x] = threadIdx.x; }
