/*
 * Gives host code the enums, records, opaque handles and C-linkage prototypes it needs to drive a
 * GPU; the only function body is dim3's constructor. Work usually goes from choosing a device
 * through allocating or registering memory and copying input to launching a kernel on a stream,
 * then waiting for the stream or the device before the results are copied back. Runtime calls
 * report with cudaError_t and driver calls with CUresult, while results come back through pointers
 * the caller supplies. The numbers and field types are also pinned in
 * platform/cuda/check/cuda_api_check.cpp, so a change here has to agree with it.
 */
#pragma once
// The subset of the CUDA runtime and driver API that the server uses, declared
// with CUDA's names, values and signatures, so that host code written against
// it compiles unchanged against the toolkit's own headers (platform/cuda/cuda_api.h
// picks one or the other). The CPU device of this directory implements it.
//
// Only what the GPU engine calls is here; everything else of CUDA is absent on
// purpose, so a call the engine does not make cannot creep in unnoticed.
#include <cstddef>
#include <cstdint>

// ---- runtime types ---------------------------------------------------------

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorInvalidResourceHandle = 400,
  // Not a failure when it comes from cudaStreamQuery: the stream still has work to finish.
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorAssert = 710,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// The direction of a copy as the caller states it. With cudaMemcpyDefault CUDA infers it from the
// two pointers.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaLimit {
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02,
};

enum cudaDeviceAttr {
  // What a block may use without asking. The larger opt-in figure below applies to a kernel only
  // after cudaFuncSetAttribute has raised its dynamic shared memory size.
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// cudaSetDeviceFlags
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10

// cudaHostRegister
#define cudaHostRegisterDefault 0x00
// One bit each, so they combine with |: portable and mapped together are 0x03.
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08

// Never completed here, so host code can keep, compare and pass a stream handle but not look
// inside it.
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

struct dim3 {
  unsigned int x, y, z;
#if defined(__cplusplus)
  // Dimensions left out become 1, not 0, so dim3(59) is 59 x 1 x 1. The constructor is not
  // explicit: a plain integer also converts to a dim3 where one is expected.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
#endif
};

// Sixteen raw bytes with no terminator; compare them with memcmp, not as a string.
struct CUuuid_st {
  char bytes[16];
};
typedef struct CUuuid_st cudaUUID_t;

// The fields of cudaDeviceProp the engine reads (CUDA's struct has many more).
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int major;
  int minor;
  int multiProcessorCount;
  int canMapHostMemory;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int unifiedAddressing;
  size_t sharedMemPerBlockOptin;
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

// ---- driver API types --------------------------------------------------------

enum cudaError_enum {
  // A separate enum from cudaError, so the two cannot be assigned to one another in C++ without a
  // cast, even where the numbers agree.
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};
typedef enum cudaError_enum CUresult;

typedef int CUdevice;
struct CUctx_st;
typedef struct CUctx_st* CUcontext;
// An integer and not a pointer: an address from cudaMalloc needs a reinterpret_cast before a
// driver call takes it.
typedef unsigned long long CUdeviceptr;

enum CUpointer_attribute_enum {
  CU_POINTER_ATTRIBUTE_P2P_TOKENS = 5,
};
typedef enum CUpointer_attribute_enum CUpointer_attribute;

// The record cuPointerGetAttribute fills for CU_POINTER_ATTRIBUTE_P2P_TOKENS. It is passed as
// void*, so the compiler does not check that attribute and record belong together.
struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS_st {
  unsigned long long p2pToken;
  unsigned int vaSpaceToken;
};
typedef struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS_st CUDA_POINTER_ATTRIBUTE_P2P_TOKENS;

// ---- calls -----------------------------------------------------------------

#if defined(__cplusplus)
#define KXCUDA_DV(v) = v
extern "C" {
#else
// C has no default arguments, so the macro vanishes there. In C++ "stream KXCUDA_DV(0)" becomes
// "stream = 0", the default stream.
#define KXCUDA_DV(v)
#endif

cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device);
cudaError_t cudaDriverGetVersion(int* driverVersion);
cudaError_t cudaDeviceGetLimit(size_t* pValue, enum cudaLimit limit);
cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value);
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize(void);

// Reading the error also resets it to cudaSuccess, so a second call in a row no longer shows it.
cudaError_t cudaGetLastError(void);
const char* cudaGetErrorString(cudaError_t error);

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
// May return before the copy is done; the buffers have to stay valid until the stream has been
// synchronized.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream KXCUDA_DV(0));
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags);
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);

// The symbol is the host's name for a device variable; the address it has on the device comes back
// in devPtr.
cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol);
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count,
                               size_t offset KXCUDA_DV(0),
                               enum cudaMemcpyKind kind KXCUDA_DV(cudaMemcpyHostToDevice));

cudaError_t cudaStreamCreate(cudaStream_t* pStream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// Looks without waiting, unlike cudaStreamSynchronize.
cudaError_t cudaStreamQuery(cudaStream_t stream);

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value);
cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func);
// args holds one pointer per kernel parameter, each to the value and not the value itself: two
// ints are passed as {&a, &b}. sharedMem is the dynamic shared memory of a block in bytes.
cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             size_t sharedMem, cudaStream_t stream);

CUresult cuDeviceGet(CUdevice* device, int ordinal);
// Each successful retain needs one cuDevicePrimaryCtxRelease.
CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev);
CUresult cuDevicePrimaryCtxRelease(CUdevice dev);
CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr);

#if defined(__cplusplus)
}  // extern "C"
#endif
#undef KXCUDA_DV
