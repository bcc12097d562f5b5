// Kernel object ids, result codes and time units shared by the kernel services.
#pragma once

#include <cstdint>

using KernelUid = int32_t;

// Results: 0 or a positive id for success; these codes (0x80000000 and above) for failures.
inline constexpr int32_t kernelError(uint32_t code) { return static_cast<int32_t>(code); }

inline constexpr int32_t KERNEL_ERROR_ILLEGAL_CONTEXT = kernelError(0x80020064);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_INTRCODE = kernelError(0x80020065);
inline constexpr int32_t KERNEL_ERROR_FOUND_HANDLER = kernelError(0x80020067);
inline constexpr int32_t KERNEL_ERROR_NOTFOUND_HANDLER = kernelError(0x80020068);
inline constexpr int32_t KERNEL_ERROR_NO_MEMORY = kernelError(0x80020190);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_ATTR = kernelError(0x80020191);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_ENTRY = kernelError(0x80020192);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_PRIORITY = kernelError(0x80020193);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_STACK_SIZE = kernelError(0x80020194);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_THID = kernelError(0x80020197);
inline constexpr int32_t KERNEL_ERROR_UNKNOWN_THID = kernelError(0x80020198);
inline constexpr int32_t KERNEL_ERROR_UNKNOWN_SEMID = kernelError(0x80020199);
inline constexpr int32_t KERNEL_ERROR_UNKNOWN_ALMID = kernelError(0x8002019F);
inline constexpr int32_t KERNEL_ERROR_UNKNOWN_CBID = kernelError(0x800201A1);
inline constexpr int32_t KERNEL_ERROR_DORMANT = kernelError(0x800201A2);
inline constexpr int32_t KERNEL_ERROR_NOT_DORMANT = kernelError(0x800201A4);
inline constexpr int32_t KERNEL_ERROR_WAIT_TIMEOUT = kernelError(0x800201A8);
inline constexpr int32_t KERNEL_ERROR_SEMA_ZERO = kernelError(0x800201AD);
inline constexpr int32_t KERNEL_ERROR_SEMA_OVERFLOW = kernelError(0x800201AE);
inline constexpr int32_t KERNEL_ERROR_WAIT_DELETE = kernelError(0x800201B5);
inline constexpr int32_t KERNEL_ERROR_ILLEGAL_COUNT = kernelError(0x800201BD);

// Time-outs are in microseconds; a wait given a time-out pointer writes the time left back.
