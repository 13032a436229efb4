// Compiled twice, against our declarations and against the CUDA toolkit's
// headers (KOVEX_REAL_CUDA): host code written to one compiles against the
// other, with the same values. A mismatch fails the build.
#include <type_traits>

#include "platform/cuda/cuda_api.h"

namespace {

// The argument does the testing: &fn has to convert to F, and a function pointer does not convert
// to one with another return type or parameter list. A mismatch therefore stops the build at the
// call, before the returned true is looked at.
template <class F>
constexpr bool has_signature(F) {
  return true;
}
// F is named by the caller and not deduced from &fn, since a deduced F would accept every
// function. The commas inside a parameter list are harmless, because the parentheses of the type
// keep it one macro argument.
#define KX_SIGNATURE(fn, type) static_assert(has_signature<type>(&fn), #fn)

KX_SIGNATURE(cudaSetDevice, cudaError_t (*)(int));
// Parameter types must match exactly, which ordinary calls would not show: a literal 0 passes as
// int and as unsigned int alike.
KX_SIGNATURE(cudaSetDeviceFlags, cudaError_t (*)(unsigned int));
KX_SIGNATURE(cudaGetDeviceProperties, cudaError_t (*)(cudaDeviceProp*, int));
KX_SIGNATURE(cudaDriverGetVersion, cudaError_t (*)(int*));
KX_SIGNATURE(cudaDeviceGetLimit, cudaError_t (*)(size_t*, cudaLimit));
// The limit comes first here but second in cudaDeviceGetLimit, so the two cannot be declared from
// one pattern.
KX_SIGNATURE(cudaDeviceSetLimit, cudaError_t (*)(cudaLimit, size_t));
KX_SIGNATURE(cudaDeviceGetAttribute, cudaError_t (*)(int*, cudaDeviceAttr, int));
KX_SIGNATURE(cudaDeviceSynchronize, cudaError_t (*)());
KX_SIGNATURE(cudaGetLastError, cudaError_t (*)());
KX_SIGNATURE(cudaGetErrorString, const char* (*)(cudaError_t));
KX_SIGNATURE(cudaMalloc, cudaError_t (*)(void**, size_t));
KX_SIGNATURE(cudaFree, cudaError_t (*)(void*));
KX_SIGNATURE(cudaMemcpy, cudaError_t (*)(void*, const void*, size_t, cudaMemcpyKind));
KX_SIGNATURE(cudaHostRegister, cudaError_t (*)(void*, size_t, unsigned int));
KX_SIGNATURE(cudaHostGetDevicePointer, cudaError_t (*)(void**, void*, unsigned int));
KX_SIGNATURE(cudaHostUnregister, cudaError_t (*)(void*));
KX_SIGNATURE(cudaGetSymbolAddress, cudaError_t (*)(void**, const void*));
KX_SIGNATURE(cudaStreamCreate, cudaError_t (*)(cudaStream_t*));
KX_SIGNATURE(cudaStreamDestroy, cudaError_t (*)(cudaStream_t));
KX_SIGNATURE(cudaStreamSynchronize, cudaError_t (*)(cudaStream_t));
KX_SIGNATURE(cudaStreamQuery, cudaError_t (*)(cudaStream_t));
KX_SIGNATURE(cudaFuncSetAttribute, cudaError_t (*)(const void*, cudaFuncAttribute, int));
KX_SIGNATURE(cudaFuncGetAttributes, cudaError_t (*)(cudaFuncAttributes*, const void*));
// Grid and block are both dim3, so this check cannot notice if the two change places.
KX_SIGNATURE(cudaLaunchKernel, cudaError_t (*)(const void*, dim3, dim3, void**, size_t, cudaStream_t));
// The driver calls return CUresult, an enum of its own. A driver call declared with cudaError_t
// would fail here even where the numbers agree.
KX_SIGNATURE(cuDeviceGet, CUresult (*)(CUdevice*, int));
KX_SIGNATURE(cuDevicePrimaryCtxRetain, CUresult (*)(CUcontext*, CUdevice));
KX_SIGNATURE(cuDevicePrimaryCtxRelease, CUresult (*)(CUdevice));
// The pointer asked about is a CUdeviceptr, an integer, while the answer goes out through an
// untyped void*.
KX_SIGNATURE(cuPointerGetAttribute, CUresult (*)(void*, CUpointer_attribute, CUdeviceptr));

// The overloaded ones and the default arguments, as host code calls them.
[[maybe_unused]] void calls(const void* sym, void* dst, const void* src, cudaStream_t s) {
  (void)cudaMemcpyToSymbol(sym, src, 8);
  (void)cudaMemcpyToSymbol(sym, src, 8, 0, cudaMemcpyHostToDevice);
  (void)cudaMemcpyAsync(dst, src, 8, cudaMemcpyDeviceToHost, s);
  (void)cudaMemcpyAsync(dst, src, 8, cudaMemcpyDeviceToHost);
}

// The cast to long lets enumerators of different enums and plain macro constants go through the
// same comparison. A name that is not declared fails the build too.
#define KX_VALUE(name, v) static_assert(static_cast<long>(name) == (v), #name)
// The numbers have gaps, so each one is pinned by itself; a new enumerator in cuda_decls.h needs
// its own line here to be covered.
KX_VALUE(cudaSuccess, 0);
KX_VALUE(cudaErrorInvalidValue, 1);
KX_VALUE(cudaErrorMemoryAllocation, 2);
KX_VALUE(cudaErrorInitializationError, 3);
KX_VALUE(cudaErrorInvalidConfiguration, 9);
KX_VALUE(cudaErrorInvalidSymbol, 13);
KX_VALUE(cudaErrorInvalidDevicePointer, 17);
KX_VALUE(cudaErrorInvalidMemcpyDirection, 21);
KX_VALUE(cudaErrorInvalidDeviceFunction, 98);
KX_VALUE(cudaErrorNoDevice, 100);
KX_VALUE(cudaErrorInvalidDevice, 101);
KX_VALUE(cudaErrorUnsupportedLimit, 215);
KX_VALUE(cudaErrorInvalidResourceHandle, 400);
KX_VALUE(cudaErrorNotReady, 600);
KX_VALUE(cudaErrorIllegalAddress, 700);
KX_VALUE(cudaErrorLaunchOutOfResources, 701);
KX_VALUE(cudaErrorAssert, 710);
KX_VALUE(cudaErrorHostMemoryAlreadyRegistered, 712);
KX_VALUE(cudaErrorHostMemoryNotRegistered, 713);
KX_VALUE(cudaErrorLaunchFailure, 719);
KX_VALUE(cudaErrorNotPermitted, 800);
KX_VALUE(cudaErrorNotSupported, 801);
KX_VALUE(cudaErrorUnknown, 999);
// The kinds are told apart by number alone: exchanging 1 and 2 would still compile in host code
// but reverse the direction of a copy.
KX_VALUE(cudaMemcpyHostToHost, 0);
KX_VALUE(cudaMemcpyHostToDevice, 1);
KX_VALUE(cudaMemcpyDeviceToHost, 2);
KX_VALUE(cudaMemcpyDeviceToDevice, 3);
KX_VALUE(cudaMemcpyDefault, 4);
KX_VALUE(cudaLimitStackSize, 0);
KX_VALUE(cudaLimitPrintfFifoSize, 1);
KX_VALUE(cudaLimitMallocHeapSize, 2);
KX_VALUE(cudaDevAttrMaxSharedMemoryPerBlock, 8);
KX_VALUE(cudaDevAttrMaxSharedMemoryPerBlockOptin, 97);
// This is 8, like cudaDevAttrMaxSharedMemoryPerBlock above. They belong to different enums and go
// to different calls, so the equal numbers do not clash.
KX_VALUE(cudaFuncAttributeMaxDynamicSharedMemorySize, 8);
KX_VALUE(cudaFuncAttributePreferredSharedMemoryCarveout, 9);
// Auto is zero and the others are one bit each, so they can be combined. The header writes them in
// hexadecimal: its 0x10 is the 16 checked below.
KX_VALUE(cudaDeviceScheduleAuto, 0);
KX_VALUE(cudaDeviceScheduleSpin, 1);
KX_VALUE(cudaDeviceScheduleYield, 2);
KX_VALUE(cudaDeviceScheduleBlockingSync, 4);
KX_VALUE(cudaDeviceMapHost, 8);
KX_VALUE(cudaDeviceLmemResizeToMax, 16);
// These are bits as well, but of another call's flags: Mapped is 2 here, as
// cudaDeviceScheduleYield is above. Both calls take an unsigned int, so the types do not catch a
// flag given to the wrong one.
KX_VALUE(cudaHostRegisterDefault, 0);
KX_VALUE(cudaHostRegisterPortable, 1);
KX_VALUE(cudaHostRegisterMapped, 2);
KX_VALUE(cudaHostRegisterIoMemory, 4);
KX_VALUE(cudaHostRegisterReadOnly, 8);
// The driver's codes match the runtime's of like name, except that 201 has no counterpart in the
// runtime list above.
KX_VALUE(CUDA_SUCCESS, 0);
KX_VALUE(CUDA_ERROR_INVALID_VALUE, 1);
KX_VALUE(CUDA_ERROR_OUT_OF_MEMORY, 2);
KX_VALUE(CUDA_ERROR_NOT_INITIALIZED, 3);
KX_VALUE(CUDA_ERROR_INVALID_DEVICE, 101);
KX_VALUE(CUDA_ERROR_INVALID_CONTEXT, 201);
KX_VALUE(CUDA_ERROR_NOT_SUPPORTED, 801);
KX_VALUE(CUDA_ERROR_UNKNOWN, 999);
KX_VALUE(CU_POINTER_ATTRIBUTE_P2P_TOKENS, 5);

// The fields the engine reads, with their types.
#define KX_FIELD(record, field, type) \
  static_assert(std::is_same_v<decltype(record::field), type>, #record "::" #field)
// Array extents are part of the type, so char[255] would fail here. Order and offsets of the
// fields are not checked; host code must reach them by name.
KX_FIELD(cudaDeviceProp, name, char[256]);
KX_FIELD(cudaDeviceProp, uuid, cudaUUID_t);
KX_FIELD(cudaDeviceProp, totalGlobalMem, size_t);
KX_FIELD(cudaDeviceProp, sharedMemPerBlock, size_t);
KX_FIELD(cudaDeviceProp, regsPerBlock, int);
KX_FIELD(cudaDeviceProp, warpSize, int);
KX_FIELD(cudaDeviceProp, maxThreadsPerBlock, int);
KX_FIELD(cudaDeviceProp, major, int);
KX_FIELD(cudaDeviceProp, minor, int);
KX_FIELD(cudaDeviceProp, multiProcessorCount, int);
KX_FIELD(cudaDeviceProp, canMapHostMemory, int);
KX_FIELD(cudaDeviceProp, pciBusID, int);
KX_FIELD(cudaDeviceProp, pciDeviceID, int);
KX_FIELD(cudaDeviceProp, pciDomainID, int);
KX_FIELD(cudaDeviceProp, tccDriver, int);
KX_FIELD(cudaDeviceProp, unifiedAddressing, int);
KX_FIELD(cudaDeviceProp, sharedMemPerBlockOptin, size_t);
KX_FIELD(cudaUUID_t, bytes, char[16]);
KX_FIELD(cudaFuncAttributes, sharedSizeBytes, size_t);
KX_FIELD(cudaFuncAttributes, constSizeBytes, size_t);
KX_FIELD(cudaFuncAttributes, localSizeBytes, size_t);
KX_FIELD(cudaFuncAttributes, maxThreadsPerBlock, int);
KX_FIELD(cudaFuncAttributes, numRegs, int);
KX_FIELD(cudaFuncAttributes, ptxVersion, int);
KX_FIELD(cudaFuncAttributes, binaryVersion, int);
KX_FIELD(cudaFuncAttributes, cacheModeCA, int);
// This size is an int although the three sizes above are size_t, so comparing it with them mixes
// signed and unsigned.
KX_FIELD(cudaFuncAttributes, maxDynamicSharedSizeBytes, int);
KX_FIELD(cudaFuncAttributes, preferredShmemCarveout, int);
KX_FIELD(CUDA_POINTER_ATTRIBUTE_P2P_TOKENS, p2pToken, unsigned long long);
KX_FIELD(CUDA_POINTER_ATTRIBUTE_P2P_TOKENS, vaSpaceToken, unsigned int);
// Only x is checked; in our header y and z share its declaration and so its type.
KX_FIELD(dim3, x, unsigned int);
static_assert(std::is_same_v<CUdevice, int>);
// Equal width is not enough for is_same: unsigned long would fail here even where it has 64 bits
// too.
static_assert(std::is_same_v<CUdeviceptr, unsigned long long>);
// The handles are only required to be pointers, so that nullptr can stand for none; what they
// point to stays out of the comparison.
static_assert(std::is_pointer_v<cudaStream_t> && std::is_pointer_v<CUcontext>);

}  // namespace
